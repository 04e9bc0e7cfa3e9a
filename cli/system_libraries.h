// The DLLs that every Windows system has, so that an application may import them without carrying
// them: pack collects any other DLL that the folder lacks, or fails (cli/dll_closure.h).
#pragma once

#include <string_view>

namespace korval {

// Whether name (a module name as an import table stores it, "KERNEL32.dll"; compared without regard
// to ASCII case) is a library of Windows itself: a KnownDLL, an API set ("api-ms-win-*", "ext-ms-*"),
// or one of the usual system DLLs of System32 in every supported Windows version.
bool isSystemLibrary(std::string_view name);

}  // namespace korval
