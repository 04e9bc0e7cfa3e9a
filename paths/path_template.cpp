#include "paths/path_template.h"

#include <windows.h>

#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/own_image.h"
#include "base/system_library.h"
#include "paths/environment.h"
#include "paths/parent_id.h"
#include "paths/random_name.h"
#include "paths/run_variables.h"
#include "paths/template_variables.h"

namespace {

constexpr size_t referenceNameCapacity = 1024;

// The output being built: text at the start of buffer, capacity units in all.
struct Output {
  wchar_t* buffer;
  size_t capacity;
  size_t length;
  const wchar_t* program;  // for {PROGRAM} and its parts; null: the C runtime's argument 0
};

// A value that does not fit is an internal fault: abort, never truncate.
void appendValueUnits(Output& out, const wchar_t* value, size_t extra) {
  if (out.length + extra + 1 > out.capacity) abort();
  wmemcpy(out.buffer + out.length, value, extra);
  out.length += extra;
  out.buffer[out.length] = 0;
}

void appendValue(Output& out, const wchar_t* value) {
  appendValueUnits(out, value, wcslen(value));
}

// After a folder value the output never ends in a backslash, so that "{TEMP}\x" gives one separator
// whatever the system's text looked like; an empty value also trims the backslash before it.
void removeTrailingBackslashes(Output& out) {
  while (out.length > 0 && out.buffer[out.length - 1] == L'\\') --out.length;
  out.buffer[out.length] = 0;
}

void appendCachedOrNew(Output& out, RunVariable variable, const wchar_t* newValue) {
  writeEnvironmentVariable(runVariableName(variable), newValue);  // stored before appending, as the child must see it
  appendValue(out, newValue);
}

// {HOME} and {CACHE_DIR}: asked of the shell once and stored like the run's values, so that a child
// that expands the same template (a persistent tree's folder) reads the parent's answer and never
// loads the shell library, with the window system it brings, before the application's start.
bool appendFolder(Output& out, int folder, RunVariable variable) {
  wchar_t* stored = readEnvironmentVariable(runVariableName(variable));
  if (stored != nullptr) {
    appendValue(out, stored);
    free(stored);
  } else {
    wchar_t path[MAX_PATH];
    if (getShellFolderPath(folder, path) != S_OK) return false;
    appendCachedOrNew(out, variable, path);
  }
  removeTrailingBackslashes(out);
  return true;
}

void appendTemp(Output& out) {
  // The system writes in place into the free space. A failure, or free space too small for the
  // value, gives an empty value; the expansion goes on.
  DWORD freeUnits = static_cast<DWORD>(out.capacity - out.length);
  out.buffer[out.length] = 0;
  DWORD written = GetTempPathW(freeUnits, out.buffer + out.length);
  if (written == 0 || written >= freeUnits) out.buffer[out.length] = 0;
  out.length = wcslen(out.buffer);
  removeTrailingBackslashes(out);
}

const wchar_t* programArgument(const Output& out) {
  if (out.program != nullptr) return out.program;
  if (__wargv == nullptr || __wargv[0] == nullptr) abort();
  return __wargv[0];
}

// {PROGRAM_BASE} and {PROGRAM_DIR} append only their part of {PROGRAM}: a value that fits the output
// must not need room for the ".exe" or the name that it leaves out.
void appendProgramPart(Output& out, bool base) {
  const wchar_t* program = programArgument(out);
  size_t length = wcslen(program);
  if (base) {
    if (length > 3 && _wcsicmp(program + length - 4, L".exe") == 0) length -= 4;
  } else {
    const wchar_t* lastBackslash = wcsrchr(program, L'\\');
    if (lastBackslash != nullptr) length = static_cast<size_t>(lastBackslash - program);
  }
  appendValueUnits(out, program, length);
}

// The parent's id as the role decision reads it, so that a process that took the child role names the
// parent's directory. No run gets here with a malformed one (a parent announces its own id before it
// expands, and a child is one only when its id was read): such a value is an internal fault.
void appendPid(Output& out) {
  uint32_t id = 0;
  switch (readParentId(&id)) {
    case ParentId::announced:
      break;
    case ParentId::absent:
      id = GetCurrentProcessId();
      break;
    case ParentId::malformed:
      abort();
  }
  wchar_t digits[decimalDigitsCapacity];
  appendValueUnits(out, digits, formatDecimal(id, digits));
}

// Appends the run's value that an earlier expansion (or the parent) stored; false when there is none.
bool appendStoredValue(Output& out, RunVariable variable) {
  wchar_t* stored = readEnvironmentVariable(runVariableName(variable));
  if (stored == nullptr) return false;
  appendValue(out, stored);
  free(stored);
  return true;
}

// Eight bytes from the system's generator: a name that anyone who can write the temporary folder could
// guess could be made there first, and a start whose directory already exists ends. False when the
// generator cannot be had.
bool appendRandom(Output& out) {
  if (appendStoredValue(out, RunVariable::random)) return true;
  uint8_t bytes[randomNameBytes];
  if (!fillWithSystemRandom(bytes, sizeof bytes)) return false;
  wchar_t name[randomNameLength + 1];
  randomNameFromBytes(bytes, name);
  appendCachedOrNew(out, RunVariable::random, name);
  return true;
}

int64_t systemTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

void appendTimeMicroseconds(Output& out) {
  if (appendStoredValue(out, RunVariable::timeMicroseconds)) return;
  int64_t micros = systemTimeNow() / 10;
  wchar_t text[128] = {};
  _snwprintf(text, 127, L"%06ld", static_cast<long>(micros - (micros / 1000000) * 1000000));
  appendCachedOrNew(out, RunVariable::timeMicroseconds, text);
}

void appendTime(Output& out) {
  if (appendStoredValue(out, RunVariable::start)) return;
  wchar_t text[1024] = {};
  _snwprintf(text, 1023, L"%lld", static_cast<long long>(systemTimeNow()));
  appendCachedOrNew(out, RunVariable::start, text);
}

// Appends the value of the reference name (length units); false for an unknown name or a folder the
// system lacks.
bool appendReference(Output& out, const wchar_t* name, size_t length) {
  const TemplateVariable* variable = findTemplateVariable(name, length);
  if (variable == nullptr) return false;
  switch (variable->value) {
    case TemplateValue::temp:
      appendTemp(out);
      return true;
    case TemplateValue::home:
      return appendFolder(out, CSIDL_PROFILE, RunVariable::home);
    case TemplateValue::cacheDir:
      return appendFolder(out, CSIDL_LOCAL_APPDATA, RunVariable::cacheDir);
    case TemplateValue::programDir:
      appendProgramPart(out, false);
      return true;
    case TemplateValue::program:
      appendValue(out, programArgument(out));
      return true;
    case TemplateValue::programBase:
      appendProgramPart(out, true);
      return true;
    case TemplateValue::product:
      appendValue(out, launcherConstant(launcherConstantProductName));
      return true;
    case TemplateValue::version:
      appendValue(out, launcherConstant(launcherConstantVersionText));
      return true;
    case TemplateValue::pid:
      appendPid(out);
      return true;
    case TemplateValue::time:
      appendTime(out);
      return true;
    case TemplateValue::timeMicroseconds:
      appendTimeMicroseconds(out);
      return true;
    case TemplateValue::random:
      return appendRandom(out);
  }
  return false;
}

}  // namespace

bool expandPathTemplate(wchar_t* output, const wchar_t* templateText, size_t capacity) {
  return expandPathTemplate(output, templateText, capacity, nullptr);
}

bool expandPathTemplate(wchar_t* output, const wchar_t* templateText, size_t capacity, const wchar_t* program) {
  if (capacity == 0) abort();
  Output out{output, capacity, 0, program};
  output[0] = 0;

  wchar_t name[referenceNameCapacity];
  size_t nameLength = 0;
  bool inside = false;
  for (const wchar_t* unit = templateText; *unit != 0; ++unit) {
    if (*unit == L'{') {
      // A reference that was still open is dropped: "{X{TEMP}" acts as "{TEMP}".
      inside = true;
      nameLength = 0;
    } else if (*unit == L'}') {
      // There is no escape for a literal brace, so a lone "}" can only be a mistake in the template.
      if (!inside) return false;
      if (!appendReference(out, name, nameLength)) return false;
      inside = false;
    } else if (inside) {
      if (nameLength + 1 >= referenceNameCapacity) return false;  // no known name comes near 1023 units
      name[nameLength++] = *unit;
    } else {
      if (out.length + 2 > out.capacity) return false;
      output[out.length++] = *unit;
      output[out.length] = 0;
    }
  }
  // A reference still open at the end is dropped without a trace: "abc{TEMP" gives "abc".
  return true;
}
