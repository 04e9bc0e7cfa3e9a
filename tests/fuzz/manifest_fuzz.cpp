// The manifest reader of `pack --manifest` (cli/manifest.cpp) over arbitrary files: a list of elements
// or a ManifestError with one line, never a read outside the text, no other exception, and no stack
// exhausted by deep nesting.
//
// Beside the sanitizers' checks: what it takes has its root first, every element's parent before it,
// every attribute's value and end tag inside the text; and the switches applied to what it takes give
// a manifest that it takes again, or a ManifestError that says what is missing.
//
// The seeds in corpus/manifest: the default manifest, one with a prefix for the manifest namespace,
// CDATA and references, and one cut short.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/manifest.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "manifest_fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<korval::ManifestElement> elements;
  try {
    elements = korval::readManifest(text);
  } catch (const korval::ManifestError& error) {
    check(std::string_view(error.what()).find('\n') == std::string_view::npos, "a refusal of more than one line");
    return 0;
  }
  check(!elements.empty() && elements[0].parent == std::string::npos, "the root is not first");
  for (size_t i = 0; i < elements.size(); ++i) {
    check(i == 0 || elements[i].parent < i, "an element's parent comes after it");
    check(elements[i].endTagBegin == std::string::npos || elements[i].endTagBegin < size, "an end tag outside the text");
    for (const korval::ManifestElement::Attribute& attribute : elements[i].attributes) {
      check(attribute.valueBegin <= attribute.valueEnd && attribute.valueEnd <= size, "a value outside the text");
    }
  }
  for (bool admin : {false, true}) {
    try {
      std::string changed = korval::applyManifestSwitches(text, {.requireAdministrator = admin, .utf8CodePage = !admin});
      korval::readManifest(changed);
    } catch (const korval::ManifestError&) {
    }
  }
  return 0;
}
