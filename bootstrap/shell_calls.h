// The three shell calls of the parent role, bound on first use instead of imported.
//
// Importing SHELL32 makes every start of the launcher load the shell and, through it, the user
// interface libraries, before wWinMain runs: about 46 ms per process under Wine, paid by the child too,
// which never calls the shell. Loaded here from the system directory only, when the parent first needs
// one of them. When the library or a function cannot be had, each call fails the way the system call
// itself fails, and its caller handles that as it would any failure of the call.
#pragma once

#include <windows.h>

struct _SHFILEOPSTRUCTW;

// SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path): path holds MAX_PATH units.
// E_FAIL when the shell is not available.
HRESULT shellFolderPath(int folder, wchar_t* path);

// CommandLineToArgvW; nullptr (no list) when the shell is not available.
wchar_t** shellSplitCommandLine(const wchar_t* commandLine, int* count);

// SHFileOperationW; a non-zero result when the shell is not available.
int shellFileOperation(_SHFILEOPSTRUCTW* request);
