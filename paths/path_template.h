// Path template expansion: "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}" and the like. The run-unique
// values ({RANDOM}, {TIME_US}, {TIME}) are computed once and stored in the environment, so that a
// child that inherits it expands the same template to the same text.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The per-run target directory: a fresh one below the user's temporary directory at every start. The
// template of every launcher that is not given another; narrow for the host tool, which offers it as
// the default of `pack --target-dir`.
#define PER_RUN_TARGET_TEMPLATE_TEXT "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"
#define PER_RUN_TARGET_TEMPLATE PER_RUN_TARGET_TEMPLATE_WIDEN_(PER_RUN_TARGET_TEMPLATE_TEXT)
#define PER_RUN_TARGET_TEMPLATE_WIDEN_(text) PER_RUN_TARGET_TEMPLATE_WIDEN2_(text)
#define PER_RUN_TARGET_TEMPLATE_WIDEN2_(text) L##text

// Expands templateText into output (capacity units, terminator included). Returns false for an
// unknown or over-long reference name, a "}" outside a reference, a literal that does not fit, or a
// folder that the system cannot give; output then holds what was expanded so far. A value that does
// not fit, and a KORVAL_ONEFILE_PARENT that is set but no process id (paths/parent_id.h), abort the
// process.
bool expandPathTemplate(wchar_t* output, const wchar_t* templateText, size_t capacity);

// The same with program in the place of the C runtime's argument 0 for {PROGRAM}, {PROGRAM_BASE} and
// {PROGRAM_DIR}: a persistent launcher's parent passes its module path, which its child has as
// argument 0, so that both name one tree however the parent was started ("app.exe" typed in a console
// has no directory part at all).
bool expandPathTemplate(wchar_t* output, const wchar_t* templateText, size_t capacity, const wchar_t* program);
