// Just enough of <windows.h> to compile paths/path_template.cpp on Linux for the template fuzzer, over
// a platform whose answers the fuzz input chooses (template_platform.h). Nothing else includes this.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

#include <stdexcept>

// The launcher ends the process through abort() when a value does not fit or an invariant breaks.
// Here that becomes an exception, so that the fuzzer can tell a designed abort from a real fault and
// check where it happened. Every standard header that declares abort() is included above this line.
struct TemplateAbort : std::exception {};
[[noreturn]] void templateAbort();
#define abort templateAbort

typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef void* HWND;
typedef void* HANDLE;
typedef void* HMODULE;
typedef union {
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  } u;
  int64_t QuadPart;
} LARGE_INTEGER;
typedef struct {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

#define MAX_PATH 260
#define S_OK ((HRESULT)0)
#define _DIGIT wctype("digit")
#define _wcsicmp wcscasecmp
// The system C runtime's bounded formatters; for the short numbers formatted here they agree with the
// standard ones (the callers leave room for the terminator themselves).
#define _snprintf snprintf
#define _snwprintf swprintf

extern wchar_t** __wargv;

DWORD GetTempPathW(DWORD length, wchar_t* buffer);
DWORD GetCurrentProcessId();
int QueryPerformanceCounter(LARGE_INTEGER* counter);
void GetSystemTimeAsFileTime(FILETIME* time);

// The launcher's wchar_t is the host's WideUnit only on Windows; the random name comes in char16_t here.
void randomNameFromBytes(const uint8_t bytes[8], wchar_t* name);
