/*
 * Reads and writes environment variables by wide or narrow name, widening a narrow name one
 * character at a time into a fixed stack buffer of environmentNameCapacity units. A compile-time
 * check keeps every run variable's name within that buffer. Each read goes through one static
 * buffer and hands back a heap copy, which the caller frees.
 */
#include "paths/environment.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "base/wide_text.h"
#include "paths/run_variables.h"

namespace {

constexpr bool runVariableNamesFit() {
  for (const RunVariableRow& row : runVariables) {
    size_t length = 0;
    while (row.name[length] != 0) ++length;
    // The + 1 counts the terminator, so a name of 39 characters still fits 40 units.
    if (length + 1 > environmentNameCapacity) return false;
  }
  return true;
}
static_assert(runVariableNamesFit(), "every name of paths/run_variables.h widens into environmentNameCapacity units");

}  // namespace

// Main thread only: a static buffer keeps 64 KiB off the stack.
static wchar_t valueBuffer[environmentValueCapacity];

wchar_t* readEnvironmentVariable(const wchar_t* name) {
  DWORD length = GetEnvironmentVariableW(name, valueBuffer, environmentValueCapacity);
  // 0: unset or empty. Above the capacity: the size the value would need, so it did not fit.
  if (length == 0 || length > environmentValueCapacity) return nullptr;
  return _wcsdup(valueBuffer);
}

wchar_t* readEnvironmentVariable(const char* name) {
  wchar_t wideName[environmentNameCapacity];
  widenText(name, wideName, environmentNameCapacity);
  return readEnvironmentVariable(wideName);
}

bool writeEnvironmentVariable(const char* name, const wchar_t* value) {
  wchar_t wideName[environmentNameCapacity];
  widenText(name, wideName, environmentNameCapacity);
  return SetEnvironmentVariableW(wideName, value) != FALSE;
}

void widenText(const char* text, wchar_t* buffer, size_t capacity) {
  if (capacity == 0) abort();
  buffer[0] = 0;
  for (const char* c = text; *c != 0; ++c) {
    const char single[2] = {*c, 0};
    wchar_t unit[2] = {0, 0};
    // Each narrow character must give exactly one unit: mbstowcs returns the number of units
    // written, or (size_t)-1 for an invalid character.
    if (mbstowcs(unit, single, 2) != 1) abort();
    appendWideUnit(buffer, capacity, unit[0]);
  }
}
