// The host tool's PE reader (cli/pe_image.cpp) over arbitrary files. It reads entry libraries before
// packing and the records of launchers that `verify` is given, so it must answer for any bytes: an
// image, or a PeError that says what is wrong, never a read outside the file and no other exception.
//
// Beside the sanitizers' checks: every export name comes from the file, as a zero-terminated string in
// it; the names together hold no more bytes than the file (a real table stores each name once, and a
// table that points many times at one long name must not make the reader's memory grow a thousand
// times faster than the file), and the same of the import table's module names; and checkEntryLibrary, which never throws, accepts exactly the x86-64
// DLLs whose export names include run_code; and an image in which imageLayoutFaults (verify's check of a
// launcher) finds nothing has every section's data inside the file. The same bounds for the delay-load
// table's names; and pack's strip of a collected DLL's debug sections gives a shorter image that parses.
//
// The seeds in corpus/pe_image are shapes of tests/host/synthetic_pe.h written out: a DLL exporting
// run_code, one with three exports, a 32-bit one, an executable with a .payload section, the first
// of these cut short in its section table and in its export names, and a DLL whose last section is
// debugging data with a symbol table behind it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/debug_strip.h"
#include "cli/pe_image.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "pe_image_fuzz: %s\n", what);
  abort();
}

bool holdsString(std::span<const uint8_t> file, const std::string& name) {
  std::vector<uint8_t> terminated(name.begin(), name.end());
  terminated.push_back(0);
  return std::search(file.begin(), file.end(), terminated.begin(), terminated.end()) != file.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  std::optional<std::string> reason = korval::checkEntryLibrary(file);

  bool entryLibrary = false;
  try {
    korval::PeImage image = korval::parsePeImage(file);
    check(korval::looksLikePeImage(file), "parsed a file that does not start like a PE image");
    // verify's layout check: an image it finds no fault in has every section's data in the file.
    if (korval::imageLayoutFaults(file, image).empty()) {
      for (const korval::PeSection& section : image.sections) {
        check(section.rawSize == 0 || uint64_t{section.rawOffset} + section.rawSize <= size,
              "a section past the file's end passed the layout check");
      }
    }
    std::vector<std::string> names = korval::exportedNames(file, image);
    size_t nameBytes = 0;
    for (const std::string& name : names) {
      check(holdsString(file, name), "an export name is not in the file");
      nameBytes += name.size() + 1;
    }
    check(nameBytes <= size, "the export names hold more bytes than the file");
    size_t moduleBytes = 0;
    try {
      for (const std::string& module : korval::importedModules(file, image)) {
        check(holdsString(file, module), "an imported module's name is not in the file");
        moduleBytes += module.size() + 1;
      }
    } catch (const korval::PeError&) {
    }
    check(moduleBytes <= size, "the imported modules' names hold more bytes than the file");
    size_t delayedBytes = 0;
    try {
      for (const std::string& module : korval::delayLoadedModules(file, image)) {
        check(holdsString(file, module), "a delay-loaded module's name is not in the file");
        delayedBytes += module.size() + 1;
      }
    } catch (const korval::PeError&) {
    }
    check(delayedBytes <= size, "the delay-loaded modules' names hold more bytes than the file");
    entryLibrary = image.machine == korval::peMachineAmd64 && image.pe32Plus &&
                   (image.characteristics & korval::peCharacteristicDll) != 0 &&
                   std::find(names.begin(), names.end(), "run_code") != names.end();
  } catch (const korval::PeError&) {
    // A damaged image says so; checkEntryLibrary then gives a reason, which the check below demands.
  }
  check(entryLibrary == !reason, "checkEntryLibrary disagrees with the image it read");

  // pack's strip of a collected DLL (cli/debug_strip.cpp): never throws; what it gives is a shorter
  // image that parses, with fewer sections and no symbol table.
  if (std::optional<std::vector<uint8_t>> stripped = korval::withoutDebugSections(file)) {
    check(stripped->size() <= size, "the image without debug sections is longer");
    korval::PeImage before = korval::parsePeImage(file);
    korval::PeImage after = korval::parsePeImage(*stripped);
    check(after.sections.size() <= before.sections.size() && after.symbolTableOffset == 0,
          "sections or the symbol table left after the strip");
  }
  return 0;
}
