#include "base/debug_lines.h"

#include <stdarg.h>
#include <stdint.h>
#include <windows.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/wide_text.h"

namespace {

bool wanted;                      // written once by startDebugLines, before any other thread runs
DebugRole role;                   // the main thread's, written before it starts another thread
LARGE_INTEGER startCounter;       // the performance counter at startDebugLines
LARGE_INTEGER counterFrequency;   // its ticks per second

// A line holds two paths (a target and its template) and their words.
constexpr size_t lineCapacity = 2 * pathCapacity + 256;

const char* roleWord() {
  switch (role) {
    case DebugRole::child:
      return "child";
    case DebugRole::inProcess:
      return "in-process";
    case DebugRole::parent:
      break;
  }
  return "parent";
}

void appendNarrow(WideTextBuilder& line, const char* text) {
  while (*text != 0) line.append(static_cast<WideUnit>(static_cast<unsigned char>(*text++)));
}

void appendNumber(WideTextBuilder& line, uint64_t value, unsigned base, size_t width) {
  wchar_t reversed[24];
  size_t count = 0;
  do {
    unsigned digit = static_cast<unsigned>(value % base);
    reversed[count++] = static_cast<wchar_t>(digit < 10 ? L'0' + digit : L'A' + digit - 10);
    value /= base;
  } while (value > 0 && count < sizeof reversed / sizeof reversed[0]);
  for (size_t i = count; i < width; ++i) line.append(L'0');
  while (count > 0) line.append(reversed[--count]);
}

// The few conversions that the launcher's lines use, so that no formatting of the C runtime (its locale,
// its buffers) is reached from a thread that may be anywhere.
void appendFormatted(WideTextBuilder& line, const char* format, va_list arguments) {
  for (const char* at = format; *at != 0; ++at) {
    if (*at != '%') {
      line.append(static_cast<WideUnit>(static_cast<unsigned char>(*at)));
      continue;
    }
    const char* conversion = at++;
    size_t width = 0;
    if (*at == '0') ++at;
    while (*at >= '1' && *at <= '9' && width < 20) width = width * 10 + static_cast<size_t>(*at++ - '0');
    bool isLong = *at == 'l';
    if (isLong) ++at;
    switch (*at) {
      case 's':
        if (isLong) {
          const wchar_t* text = va_arg(arguments, const wchar_t*);
          line.append(text != nullptr ? text : L"(none)");
        } else {
          const char* text = va_arg(arguments, const char*);
          appendNarrow(line, text != nullptr ? text : "(none)");
        }
        break;
      case 'd': {
        long value = isLong ? va_arg(arguments, long) : va_arg(arguments, int);
        if (value < 0) line.append(L'-');
        appendNumber(line, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), 10, width);
        break;
      }
      case 'u':
      case 'X': {
        unsigned long value = isLong ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
        appendNumber(line, value, *at == 'X' ? 16 : 10, width);
        break;
      }
      default:
        // Not one of ours: written as it stands, and the format goes on after it.
        for (const char* c = conversion; c <= at && *c != 0; ++c) {
          line.append(static_cast<WideUnit>(static_cast<unsigned char>(*c)));
        }
        if (*at == 0) return;
        break;
    }
  }
}

void writeLine(const wchar_t* text, size_t length) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  DWORD mode = 0;
  // A console takes UTF-16 as it is; a pipe or a file gets UTF-8, which every reader takes.
  if (GetConsoleMode(error, &mode)) {
    WriteConsoleW(error, text, static_cast<DWORD>(length), &written, nullptr);
    return;
  }
  char bytes[lineCapacity * 3];
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes, sizeof bytes, nullptr, nullptr);
  if (size > 0) WriteFile(error, bytes, static_cast<DWORD>(size), &written, nullptr);
}

}  // namespace

void startDebugLines(bool wantedNow) {
  QueryPerformanceFrequency(&counterFrequency);
  QueryPerformanceCounter(&startCounter);
  wanted = wantedNow;
}

bool debugLinesWanted() {
  return wanted;
}

void setDebugRole(DebugRole newRole) {
  role = newRole;
}

DWORD debugMilliseconds() {
  if (counterFrequency.QuadPart == 0) return 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<DWORD>((now.QuadPart - startCounter.QuadPart) * 1000 / counterFrequency.QuadPart);
}

void writeDebugLine(const char* format, ...) {
  if (!wanted) return;
  wchar_t text[lineCapacity];
  // Cut rather than refused: a line is never worth the run.
  WideTextBuilder line(text, lineCapacity - 2, true);
  appendNarrow(line, "korval-onefile: ");
  appendNarrow(line, roleWord());
  line.append(L' ');
  appendNumber(line, GetCurrentProcessId(), 10, 0);
  appendNarrow(line, " [+");
  appendNumber(line, debugMilliseconds(), 10, 0);
  appendNarrow(line, " ms] ");
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(line, format, arguments);
  va_end(arguments);
  // The line end has its room kept: the builder's capacity leaves two units.
  text[line.length] = L'\r';
  text[line.length + 1] = L'\n';
  writeLine(text, line.length + 2);
}

void writeProcessEndLine(const char* who, HANDLE process) {
  if (!wanted) return;
  DWORD status = 0;
  if (!GetExitCodeProcess(process, &status)) status = 1;
  // The system's own count, from the process's creation to its exit, in units of 100 ns.
  FILETIME created, exited, kernel, user;
  uint64_t ran = 0;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    uint64_t from = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    uint64_t to = (static_cast<uint64_t>(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
    if (to > from) ran = (to - from) / 10000;
  }
  writeDebugLine("%s %lu ended, status %lu (0x%08lX) after %lu ms", who, GetProcessId(process), status, status,
                 static_cast<unsigned long>(ran));
}

void writeRunEndLine(DWORD status, DWORD cleanupBegan) {
  DWORD cleanup = debugMilliseconds() - cleanupBegan;
  if (failureReported()) {
    writeDebugLine("end after a failure, cleanup %lu ms", cleanup);
  } else {
    writeDebugLine("end status %lu (0x%08lX), cleanup %lu ms", status, status, cleanup);
  }
}
