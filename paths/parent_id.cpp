/*
 * Writes this process's id into the parent variable as plain decimal. It reads the variable back
 * under the same strict digit rule and sorts it into absent, announced or malformed.
 */
#include "paths/parent_id.h"

#include <stdlib.h>
#include <windows.h>

#include "base/wide_text.h"
#include "paths/environment.h"
#include "paths/run_variables.h"

bool parseProcessId(const wchar_t* text, uint32_t* id) {
  uint64_t value = 0;
  size_t digits = 0;
  for (; text[digits] != 0; ++digits) {
    wchar_t unit = text[digits];
    // Refusing an eleventh digit before adding it keeps value below 10^10, so the uint64_t cannot
    // overflow. For example, 4294967296 passes here but fails the 32-bit test below.
    if (unit < L'0' || unit > L'9' || digits == 10) return false;
    value = value * 10 + static_cast<uint64_t>(unit - L'0');
  }
  if (digits == 0 || value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

ParentId readParentId(uint32_t* id) {
  wchar_t* value = readEnvironmentVariable(runVariableName(RunVariable::parent));
  if (value == nullptr) return ParentId::absent;
  bool parsed = parseProcessId(value, id);
  free(value);
  return parsed ? ParentId::announced : ParentId::malformed;
}

void announceThisProcessAsParent() {
  wchar_t digits[decimalDigitsCapacity + 1];
  // The digit count that formatDecimal returns marks where the terminator goes, in the one spare
  // unit.
  digits[formatDecimal(GetCurrentProcessId(), digits)] = 0;
  writeEnvironmentVariable(runVariableName(RunVariable::parent), digits);
}
