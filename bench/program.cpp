// The benchmark's entry as an ordinary program: its entry point calls the same run_code as the entry
// library's, so that a launcher whose entry is a program is timed up to the same moment.
#include <stdlib.h>
#include <windows.h>

extern "C" int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  static wchar_t path[32768];
  GetModuleFileNameW(nullptr, path, 32768);
  return run_code(__argc, __wargv, path);
}
