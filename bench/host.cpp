// bench_host: the installed application's start, the floor of a persistent launcher's warm start: one
// process start, the entry library loaded from an installed copy of the tree (BENCH_HOST_LIBRARY, its
// full path) as the launcher loads it, and its run_code called with this program's arguments.
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

typedef int (*RunCodeFunction)(int, wchar_t**, const wchar_t*);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  static wchar_t library[32768];
  DWORD length = GetEnvironmentVariableW(L"BENCH_HOST_LIBRARY", library, 32768);
  if (length == 0 || length >= 32768) return 3;
  wchar_t directory[32768];
  wcscpy(directory, library);
  wchar_t* lastBackslash = wcsrchr(directory, L'\\');
  if (lastBackslash != nullptr) *lastBackslash = 0;
  AddDllDirectory(directory);
  HMODULE module = LoadLibraryExW(library, nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return 4;
  auto runCode = reinterpret_cast<RunCodeFunction>(reinterpret_cast<void*>(GetProcAddress(module, "run_code")));
  if (runCode == nullptr) return 5;
  return runCode(__argc, __wargv, library);
}
