// Environment access: reading, writing and deleting the variables through which a parent hands its run
// down to the child. Names are narrow ASCII text, widened unit by unit; values are UTF-16.
#pragma once

#include <stddef.h>

// Capacities in units, terminator included.
constexpr size_t environmentNameCapacity = 40;      // the run's names (paths/run_variables.h) have up to 24
constexpr size_t environmentValueCapacity = 32768;  // the system holds no longer value

// Returns a new heap copy of the variable's value (the caller owns it), or nullptr when the variable
// is unset, empty, or longer than 32767 units.
wchar_t* readEnvironmentVariable(const wchar_t* name);
// The same, by a narrow name; a name that does not widen into 40 units aborts.
wchar_t* readEnvironmentVariable(const char* name);

// Sets the variable to value, or deletes it when value is nullptr. Returns the system's success flag,
// which no caller needs to examine. A name that does not widen into 40 units aborts.
bool writeEnvironmentVariable(const char* name, const wchar_t* value);

// Replaces the text in buffer (capacity units) by the narrow text, converted one character at a time
// with mbstowcs. A character that does not give exactly one unit, or text that does not fit, aborts.
void widenText(const char* text, wchar_t* buffer, size_t capacity);
