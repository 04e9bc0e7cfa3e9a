// The shell library's few functions, bound on first use from the system directory instead of
// imported. An import loads SHELL32, and with it the window system (USER32, GDI32), into every start
// of the launcher before its first line runs: about 46 ms a process under Wine, paid by the child
// too, which never calls the shell. The parent needs the shell only after its child has started (the
// deletion) or for folder variables that a target template may name.
#pragma once

#include <windows.h>

struct _SHFILEOPSTRUCTW;

// SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path): path holds MAX_PATH units.
// E_FAIL when the shell library or the function cannot be had.
HRESULT getShellFolderPath(int folder, wchar_t* path);

// SHFileOperationW(request); ERROR_DLL_NOT_FOUND when the shell library or the function cannot be had.
int runShellFileOperation(struct _SHFILEOPSTRUCTW* request);

// Binds SHFileOperationW now, so that a later deletion loads nothing. The parent calls it on its main
// thread right after its child has started: a console control event may otherwise find one thread
// loading the shell library while another ends the process, which under Wine hung now and then.
void bindShellFileOperation();
