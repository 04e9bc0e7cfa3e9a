#include "child/entry_library.h"

#include <stdlib.h>
#include <windows.h>

#include "base/debug_lines.h"
#include "base/fatal.h"
#include "base/image_sections.h"
#include "base/own_image.h"
#include "base/wide_text.h"
#include "child/missing_modules.h"
#include "payload/format.h"
#include "payload/record_name.h"

void locateEntryLibrary(const wchar_t* directory, wchar_t path[pathCapacity]) {
  const wchar_t* name = launcherConstant(launcherConstantEntryLibrary);
  size_t length = wideLength(name);
  // Held to the rules of a record's name, as the payload's own would be.
  if (length == 0 || length >= recordNameCapacity || checkRecordName(name, length).fault != RecordNameFault::none) {
    failWithMessage("Error, couldn't decode attached data.");
  }
  copyWideText(path, pathCapacity, directory);
  appendWideUnit(path, pathCapacity, L'\\');
  appendWideText(path, pathCapacity, name);
}

void runEntryLibrary(const wchar_t* directory, const wchar_t* libraryPath) {
  // The entry library's load-time dependencies are searched beside it, in directory and in the
  // system directory only: never beside the launcher, in the current directory or along PATH.
  AddDllDirectory(directory);
  DWORD began = debugMilliseconds();
  HMODULE library = LoadLibraryExW(libraryPath, nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    DWORD error = GetLastError();
    // Which library, and which of its DLLs are missing: the system's text names neither.
    static char detail[4 * 32768];
    describeLoadFailure(directory, libraryPath, error, detail, sizeof detail);
    failWithSystemError("Error, load DLL.", error, detail);
  }
  auto runCode = reinterpret_cast<RunCodeFunction>(reinterpret_cast<void*>(GetProcAddress(library, "run_code")));
  if (runCode == nullptr) failWithMessage("Error, DLL entry point not found.");
  writeDebugLine("entry \"%ls\" loaded (%lu ms)", libraryPath, debugMilliseconds() - began);
  began = debugMilliseconds();
  int status = runCode(__argc, __wargv, libraryPath);
  // Only when run_code returns: an application that ends the process itself ends it without a word.
  writeDebugLine("application returned %d (0x%08X) after %lu ms", status, static_cast<unsigned>(status),
                 debugMilliseconds() - began);
  // exit() rather than returning through the run sequence: the result ends the process exactly as the
  // parent's returned status does, with the C runtime's exit processing.
  exit(status);
}
