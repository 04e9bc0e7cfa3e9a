// The DLLs an application needs, a stage of pack between planning the folder and encoding it: the
// entry's import tables followed through every DLL they reach, each import resolved as the system's
// loader will resolve it from the unpacked tree, and what the tree lacks taken from the folders the
// user named (--dll-path). A launcher whose application cannot start is never written: a DLL found
// nowhere, or one of another machine type, fails the pack.
//
// Where the loader looks, and so where pack looks in the tree:
//   entry library  beside the library and at the tree's top (the launcher's child loads it with the
//                  search limited to those and System32, child/entry_library.cpp), for the library and
//                  every DLL loaded on its behalf;
//   entry program  beside the program (the application's folder; the launcher adds none), as for any
//                  program started from its folder.
// A Windows system DLL or API set (cli/system_libraries.h) needs nothing. A DLL the tree lacks is
// taken from the first --dll-path folder that has an x86-64 DLL of that name and stored where the
// loader looks first: the top of the tree for a library, the program's own folder for a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/entry_kind.h"
#include "cli/pack_plan.h"
#include "cli/tool_error.h"

namespace korval {

struct DllSearch {
  std::vector<std::filesystem::path> dllPaths;  // --dll-path folders, searched in order
  std::vector<std::string> allowMissing;        // --allow-missing: DLLs the application brings otherwise
  bool keepDebug = false;                       // --keep-debug: collected DLLs are stored as they are
};

struct CollectedDll {
  PlannedFile file;                  // its record; content set when stored without debug sections
  std::filesystem::path folder;      // the folder it came from
  uint64_t originalSize = 0;         // its size there
};

struct DllClosure {
  std::vector<CollectedDll> collected;  // in the order they were found
  std::vector<std::string> notes;       // --dll-path candidates passed over, one line each
  std::vector<std::string> warnings;    // one line each: accepted absences, delay loads, plugins
  std::vector<FileError> errors;        // one each: what keeps the application from starting
};

// Resolves the imports of plan's entry (plan.files.front(), of kind entryKind) and of every DLL they
// reach, collecting from search.dllPaths what the tree lacks. Errors: a load-time import found nowhere
// (naming the module that needs it, with the folder of an installed mingw-w64 compiler that holds it
// and the --dll-path to add, cli/toolchain_folders.h), unless search.allowMissing names it (then a
// warning); a DLL of the closure that is not x86-64. Warnings: a delay-loaded import found nowhere
// (never collected), and the same checks, as warnings, for every other PE file of the tree (a plugin
// the application loads itself), whose missing imports are collected from the --dll-path folders too.
// A file that is no readable PE image is left to the loader. Reads files; throws FileError for a
// --dll-path that is not a folder.
DllClosure collectDlls(const PackPlan& plan, EntryKind entryKind, const DllSearch& search);

}  // namespace korval
