#include "cli/names.h"

#include <algorithm>
#include <cstdio>

#include "payload/record_name.h"

namespace korval {

namespace {

struct UpcaseRow {
  char16_t first;
  char16_t last;
  uint8_t step;  // 1: every unit of the run maps, 2: every other unit
  int32_t delta;
};

constexpr UpcaseRow upcaseRows[] = {
#include "cli/upcase_table.inc"
};

char16_t upcaseUnit(char16_t unit) {
  const UpcaseRow* row = std::upper_bound(std::begin(upcaseRows), std::end(upcaseRows), unit,
                                          [](char16_t u, const UpcaseRow& r) { return u < r.first; });
  if (row == std::begin(upcaseRows)) return unit;
  --row;
  if (unit > row->last || (unit - row->first) % row->step != 0) return unit;
  return static_cast<char16_t>(unit + row->delta);
}

std::optional<std::string> explain(RecordNameCheck check) {
  if (check.fault == RecordNameFault::none) return std::nullopt;
  if (check.fault == RecordNameFault::reservedCharacter) {
    return std::string("character '") + static_cast<char>(check.unit) + "' is not allowed on Windows";
  }
  return std::string(recordNameFaultText(check.fault));
}

// The launcher's rule reads WideUnit, which is wchar_t on Windows: the same UTF-16 units under
// another type, copied rather than cast so that no pointer aliases two types.
std::basic_string<WideUnit> launcherUnits(std::u16string_view text) {
  return std::basic_string<WideUnit>(text.begin(), text.end());
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint32_t lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t smallestOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallestOfLength[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

size_t decodeUtf16(std::u16string_view text, size_t at, uint32_t& code) {
  code = text[at];
  if (code >= 0xD800 && code <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
    code = 0x10000 + ((code - 0xD800) << 10) + (text[at + 1] - 0xDC00);
    return 2;
  }
  return 1;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code;
    i += decodeUtf16(text, i, code);
    if (isSurrogate(code)) return std::nullopt;
    appendUtf8(out, code);
  }
  return out;
}

std::string utf16ToUtf8Replacing(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code;
    i += decodeUtf16(text, i, code);
    appendUtf8(out, isSurrogate(code) ? 0xFFFD : code);
  }
  return out;
}

std::string displayName(std::u16string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    uint32_t code;
    i += decodeUtf16(name, i, code);
    if (isSurrogate(code) || code < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04X", code);
      out += escaped;
    } else {
      appendUtf8(out, code);
    }
  }
  return out;
}

std::optional<std::string> checkNameComponent(std::u16string_view component) {
  // A backslash can only come from a Linux name: in a record name it separates components.
  if (component.find(u'\\') != std::u16string_view::npos) {
    return "backslash in a file name (it separates directories on Windows)";
  }
  return explain(::checkRecordNameComponent(launcherUnits(component).c_str(), component.size()));
}

std::optional<std::string> checkRecordName(std::u16string_view name) {
  return explain(::checkRecordName(launcherUnits(name).c_str(), name.size()));
}

std::u16string foldWindowsCase(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& unit : folded) unit = upcaseUnit(unit);
  return folded;
}

}  // namespace korval
