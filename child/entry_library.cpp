#include "child/entry_library.h"

#include <stdlib.h>
#include <windows.h>

#include "base/fatal.h"

void runEntryLibrary(const wchar_t* directory, const wchar_t* libraryPath) {
  // The entry library's load-time dependencies are searched beside it, in directory and in the
  // system directory only: never beside the launcher, in the current directory or along PATH.
  AddDllDirectory(directory);
  HMODULE library = LoadLibraryExW(libraryPath, nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) failWithSystemError("Error, load DLL.", GetLastError());
  auto runCode = reinterpret_cast<RunCodeFunction>(reinterpret_cast<void*>(GetProcAddress(library, "run_code")));
  if (runCode == nullptr) failWithMessage("Error, DLL entry point not found.");
  // exit() rather than returning through the run sequence: the result ends the process exactly as the
  // parent's returned status does, with the C runtime's exit processing.
  exit(runCode(__argc, __wargv, libraryPath));
}
