#include "base/fatal.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "base/slim_lock.h"
#include "base/system_library.h"

namespace {

void (*failureCleanup)();        // set by the run sequence once unpacking begins; run by the first report
volatile LONG failureReporting;  // 0 until a thread begins a report or claims the end, then 1 for good
volatile LONG failureCleaning;   // 0 until the report that won runs its cleanup, then 1 for good

// The rule of base/slim_lock.h, checked where the build counts the locks: a report under a slim lock
// would run the ending on a thread that holds one.
void checkNoSlimLockHeld() {
  if (slimLocksHeld() == 0) return;
  fputs("Error, a failure was reported while a lock was held.\n", stderr);
  abort();
}

// Whoever ends the process first: a failure report, or a thread that claimed the end.
void waitForTheEndIfClaimed() {
  if (InterlockedExchange(&failureReporting, 1) != 0) {
    for (;;) Sleep(INFINITE);
  }
}

// The unpacker's writer threads and the decoding main thread may fail at the same moment: the first
// report wins and ends the process; a later one would print a second message, or exit while the first
// is still removing the tree, so its thread waits here for the end instead.
void runFailureCleanup() {
  checkNoSlimLockHeld();
  waitForTheEndIfClaimed();
  InterlockedExchange(&failureCleaning, 1);
  void (*cleanup)() = failureCleanup;
  if (cleanup != nullptr) cleanup();
  stopLoadingLibraries();
}

}  // namespace

void setFailureCleanup(void (*cleanup)()) {
  failureCleanup = cleanup;
}

bool claimTheEnd() {
  return InterlockedExchange(&failureReporting, 1) == 0;
}

bool failureReported() {
  return failureCleaning != 0;
}

void failWithMessage(const char* message) {
  runFailureCleanup();
  puts(message);
  exit(2);
}

void failWithSystemError(const char* message, unsigned long errorCode, const char* detail) {
  runFailureCleanup();
  // The text is always asked for in US English, so that a report reads the same on every machine.
  // It is never freed: the process ends right after the print.
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                nullptr, errorCode, 0x0409, reinterpret_cast<char*>(&text), 0, nullptr);
  if (length > 0 && text != nullptr) {
    for (DWORD i = length; i-- > 0;) {
      if (text[i] != '\r' && text[i] != '\n') break;
      text[i] = 0;
    }
  } else {
    // The system has no English text for some codes (an NTSTATUS such as 0xC0000005 among them):
    // the line then ends in an empty text rather than in whatever the pointer held.
    static char noText[] = "";
    text = noText;
  }
  fprintf(stderr, "%s ([Error %ld] %s)%s%s\n", message, static_cast<long>(errorCode), text, detail != nullptr ? " " : "",
          detail != nullptr ? detail : "");
  exit(2);
}

void failWithStatus(const char* line, unsigned long status) {
  runFailureCleanup();
  fprintf(stderr, "%s\n", line);
  exit(static_cast<int>(status));
}

void failOpeningForWriting(const wchar_t* path) {
  runFailureCleanup();
  fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
  exit(2);
}

void failTemplateExpansion(const wchar_t* templateText) {
  checkNoSlimLockHeld();
  waitForTheEndIfClaimed();
  fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", templateText);
  abort();
}
