// The benchmark's entry as a console program, for the peers row: the same run_code as the entry
// library's (stamped when it gets control), then what a user checks of a launcher from a shell. It
// writes the arguments it received to the file named by KORVAL_BENCH_ARGUMENTS (UTF-8, each ended by a
// NUL, argument 0 left out: each launcher names its entry differently) and exits with the status given
// in KORVAL_BENCH_STATUS, so that a launcher which loses arguments or bits of the status shows it.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "stamps.h"

extern "C" int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath);

namespace {

void writeArguments(int argc, wchar_t** argv) {
  static wchar_t path[32768];
  if (GetEnvironmentVariableW(BENCH_ARGUMENTS_VARIABLE, path, 32768) == 0) return;
  FILE* out = _wfopen(path, L"wb");
  if (out == nullptr) return;
  static char text[4 * 32768];
  for (int i = 1; i < argc; ++i) {
    int length = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text, sizeof text, nullptr, nullptr);
    // The converted length counts the terminating NUL, which separates the arguments in the file.
    if (length > 0) fwrite(text, 1, static_cast<size_t>(length), out);
  }
  fclose(out);
}

int requestedStatus() {
  wchar_t value[32];
  if (GetEnvironmentVariableW(BENCH_STATUS_VARIABLE, value, 32) == 0) return 0;
  return static_cast<int>(wcstoul(value, nullptr, 0));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  static wchar_t path[32768];
  GetModuleFileNameW(nullptr, path, 32768);
  run_code(argc, argv, path);
  writeArguments(argc, argv);
  return requestedStatus();
}
