// An entry library that imports only KERNEL32 and the C runtime, to see what a start loaded before
// run_code: it reports whether each of the system's heavier libraries is in its process
// ("modules.<name>=0|1"), and its own path ("library=<UTF-8 path>"). The tests' main probe imports
// some of those libraries itself, so it cannot tell.
#include <stdio.h>
#include <windows.h>

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t* libraryPath) {
  static const wchar_t* const heavier[] = {L"advapi32.dll", L"sechost.dll", L"shell32.dll", L"user32.dll",
                                           L"gdi32.dll"};
  for (const wchar_t* name : heavier) {
    printf("modules.%ls=%d\n", name, GetModuleHandleW(name) != nullptr ? 1 : 0);
  }
  char path[4 * MAX_PATH];
  if (WideCharToMultiByte(CP_UTF8, 0, libraryPath, -1, path, sizeof path, nullptr, nullptr) == 0) path[0] = 0;
  printf("library=%s\n", path);
  fflush(stdout);
  return 0;
}
