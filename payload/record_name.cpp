#include "payload/record_name.h"

namespace {

bool isBlankOrDot(WideUnit unit) {
  return unit == '.' || unit == ' ';
}

WideUnit upperAscii(WideUnit unit) {
  return (unit >= 'a' && unit <= 'z') ? static_cast<WideUnit>(unit - 32) : unit;
}

bool equalsIgnoringAsciiCase(const WideUnit* text, size_t length, const char* upper) {
  size_t i = 0;
  for (; i < length; ++i) {
    if (upper[i] == 0 || upperAscii(text[i]) != static_cast<WideUnit>(upper[i])) return false;
  }
  return upper[i] == 0;
}

// Windows maps these names to devices in every directory and whatever the extension: "nul.txt" opens
// the null device, and "NUL .tar.gz" too, since the blanks before the first dot are dropped first.
bool isReservedDeviceName(const WideUnit* component, size_t length) {
  size_t base = 0;
  while (base < length && component[base] != '.') ++base;
  while (base > 0 && component[base - 1] == ' ') --base;
  static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : plain) {
    if (equalsIgnoringAsciiCase(component, base, name)) return true;
  }
  if (base == 4 && (equalsIgnoringAsciiCase(component, 3, "COM") || equalsIgnoringAsciiCase(component, 3, "LPT"))) {
    WideUnit digit = component[3];
    // The superscript digits count too: Windows reserves COM¹ to COM³ and LPT¹ to LPT³.
    return (digit >= '1' && digit <= '9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
  }
  return false;
}

bool isReservedCharacter(WideUnit unit) {
  for (const char* c = "<>:\"/|?*"; *c != 0; ++c) {
    if (unit == static_cast<WideUnit>(*c)) return true;
  }
  return false;
}

bool isHighSurrogate(WideUnit unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(WideUnit unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

RecordNameCheck checkRecordNameComponent(const WideUnit* component, size_t length) {
  if (length == 0) return {RecordNameFault::emptyComponent, 0};
  bool onlyDotsAndBlanks = true;
  for (size_t i = 0; i < length; ++i) onlyDotsAndBlanks = onlyDotsAndBlanks && isBlankOrDot(component[i]);
  if (onlyDotsAndBlanks) {
    if (length == 1 && component[0] == '.') return {RecordNameFault::currentDirectory, 0};
    if (length == 2 && component[0] == '.' && component[1] == '.') return {RecordNameFault::parentDirectory, 0};
    return {RecordNameFault::dotsAndBlanksOnly, 0};
  }
  if (length > longestNameComponent) return {RecordNameFault::componentTooLong, 0};
  for (size_t i = 0; i < length; ++i) {
    WideUnit unit = component[i];
    if (unit < 0x20) return {RecordNameFault::controlUnit, unit};
    if (isReservedCharacter(unit)) return {RecordNameFault::reservedCharacter, unit};
    if (isHighSurrogate(unit)) {
      if (i + 1 == length || !isLowSurrogate(component[i + 1])) return {RecordNameFault::unpairedSurrogate, unit};
      ++i;
    } else if (isLowSurrogate(unit)) {
      return {RecordNameFault::unpairedSurrogate, unit};
    }
  }
  if (isBlankOrDot(component[length - 1])) return {RecordNameFault::trailingDotOrBlank, 0};
  if (isReservedDeviceName(component, length)) return {RecordNameFault::reservedDeviceName, 0};
  return {};
}

RecordNameCheck checkRecordName(const WideUnit* name, size_t length) {
  if (length == 0) return {RecordNameFault::emptyName, 0};
  if (length > longestRecordName) return {RecordNameFault::nameTooLong, 0};
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '\\') continue;
    RecordNameCheck check = checkRecordNameComponent(name + start, i - start);
    if (check.fault != RecordNameFault::none) return check;
    start = i + 1;
  }
  return {};
}

const char* recordNameFaultText(RecordNameFault fault) {
  switch (fault) {
    case RecordNameFault::none: return "";
    case RecordNameFault::emptyName: return "empty name";
    case RecordNameFault::nameTooLong: return "name longer than 1023 UTF-16 units";
    case RecordNameFault::emptyComponent: return "empty path component (leading, trailing or doubled backslash)";
    case RecordNameFault::currentDirectory: return "'.' is not a file name";
    case RecordNameFault::parentDirectory: return "name leaves the directory";
    case RecordNameFault::dotsAndBlanksOnly: return "name of dots and blanks only, which Windows reads as '.' or '..'";
    case RecordNameFault::componentTooLong: return "path component longer than 255 UTF-16 units";
    case RecordNameFault::controlUnit: return "control character in the name";
    case RecordNameFault::reservedCharacter: return "character not allowed on Windows";
    case RecordNameFault::unpairedSurrogate: return "not valid UTF-16 (unpaired surrogate)";
    case RecordNameFault::trailingDotOrBlank: return "name ends in a dot or blank, which Windows drops";
    case RecordNameFault::reservedDeviceName: return "reserved device name on Windows";
  }
  return "";
}
