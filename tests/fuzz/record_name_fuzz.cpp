// The record-name rule: whatever the name, an accepted one must be a plain relative path that stays
// below its directory on Windows, and the verdict must agree with a second, deliberately naive reading
// of the rule written here from its description.
//
// Input: one name (see fuzz_input.h).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "payload/record_name.h"

namespace {

void check(bool condition, const char* what, const std::u16string& name) {
  if (condition) return;
  fprintf(stderr, "record_name_fuzz: %s (name of %zu units:", what, name.size());
  for (char16_t unit : name) fprintf(stderr, " %04X", static_cast<unsigned>(unit));
  fprintf(stderr, ")\n");
  abort();
}

std::vector<std::u16string> split(const std::u16string& name) {
  std::vector<std::u16string> parts(1);
  for (char16_t unit : name) {
    if (unit == u'\\') {
      parts.emplace_back();
    } else {
      parts.back() += unit;
    }
  }
  return parts;
}

std::u16string upper(std::u16string text) {
  for (char16_t& unit : text) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
  }
  return text;
}

bool naiveComponentOk(const std::u16string& part) {
  if (part.empty() || part.size() > 255) return false;
  if (part.find_first_not_of(u". ") == std::u16string::npos) return false;
  if (part.back() == u'.' || part.back() == u' ') return false;
  for (size_t i = 0; i < part.size(); ++i) {
    char16_t unit = part[i];
    if (unit < 0x20 || std::u16string(u"<>:\"/|?*").find(unit) != std::u16string::npos) return false;
    bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (low) return false;
    if (high) {
      if (i + 1 >= part.size() || part[i + 1] < 0xDC00 || part[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  std::u16string base = upper(part.substr(0, part.find(u'.')));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (base == device) return false;
  }
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    char16_t digit = base[3];
    if ((digit >= u'1' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  std::u16string name = fuzzText(data, size, &at);
  RecordNameCheck verdict = checkRecordName(name.data(), name.size());
  bool accepted = verdict.fault == RecordNameFault::none;

  bool naive = !name.empty() && name.size() <= longestRecordName;
  for (const std::u16string& part : split(name)) naive = naive && naiveComponentOk(part);
  check(accepted == naive, accepted ? "accepted a name the rule refuses" : "refused a sound name", name);
  check(accepted || recordNameFaultText(verdict.fault)[0] != 0, "a fault without a reason", name);

  if (accepted) {
    // Below its directory, whatever Windows makes of it: no drive, no root, no climb, no stream.
    check(name[0] != u'\\' && name.find(u':') == std::u16string::npos && name.find(u'/') == std::u16string::npos,
          "an accepted name that is not relative", name);
    for (const std::u16string& part : split(name)) check(part != u".." && part != u".", "an accepted climb", name);
  }
  return 0;
}
