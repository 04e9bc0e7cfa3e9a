// Path template expansion: "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}" and the like. The run-unique
// values ({RANDOM}, {TIME_US}, {TIME}) are computed once and stored in the environment, so that a
// child that inherits it expands the same template to the same text.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The launcher's target directory, below the user's temporary directory.
#define TARGET_DIRECTORY_TEMPLATE L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"

// Expands templateText into output (capacity units, terminator included). Returns false for an
// unknown or over-long reference name, a "}" outside a reference, a literal that does not fit, or a
// folder that the system cannot give; output then holds what was expanded so far. A value that does
// not fit, and a KORVAL_ONEFILE_PARENT that is not all digits, abort the process.
bool expandPathTemplate(wchar_t* output, const wchar_t* templateText, size_t capacity);
