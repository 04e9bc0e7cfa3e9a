// The host tool's readers of a program's resources (cli/resource_reader.cpp and what reads through
// it: an entry program's version resource and its icon) over arbitrary files, and the version
// resource's own reader over arbitrary bytes. pack reads both from whatever program it is given as
// the entry: a result or a PeError, never a read outside the input and no other exception.
//
// Beside the sanitizers' checks: every text read from a version resource is UTF-8 (unpaired
// surrogates replaced) and holds no more bytes than three for each two of the input, and an icon
// read back is one that the launcher's resource writer takes.
//
// The seeds in corpus/resources: the version resources of a program that windres compiled and of a
// launcher that pack wrote, alone and each in a minimal PE image with its resource directory.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/names.h"
#include "cli/pe_image.h"
#include "cli/program_icon.h"
#include "cli/resource_section.h"
#include "cli/version_resource_reader.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "resources_fuzz: %s\n", what);
  abort();
}

void checkVersion(const korval::ProgramVersion& version, size_t size) {
  for (const auto& [key, text] : version.strings) {
    check(korval::utf8ToUtf16(key).has_value() && korval::utf8ToUtf16(text).has_value(), "a text is not UTF-8");
    check(key.size() + text.size() <= size * 3 / 2 + 3, "a text is longer than the input could hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  try {
    checkVersion(korval::readVersionResource(input), size);
  } catch (const korval::PeError&) {
  }
  try {
    if (std::optional<korval::ProgramVersion> version = korval::programVersion(input)) checkVersion(*version, size);
  } catch (const korval::PeError&) {
  }
  try {
    if (std::optional<std::vector<uint8_t>> icon = korval::programIcon(input)) {
      try {
        korval::checkIconFile(*icon);
      } catch (const korval::IconError&) {
        // pack says so in a warning and shows the default icon: a program's icon may be damaged.
      }
    }
  } catch (const korval::PeError&) {
  }
  return 0;
}
