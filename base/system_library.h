// The system libraries the launcher calls into beyond KERNEL32, bound on first use from the system
// directory instead of imported. An import of SHELL32 loads the window system (USER32, GDI32) with
// it into every start of the launcher before its first line runs: about 46 ms a process under Wine,
// paid by the child too, which never calls the shell. The parent needs the shell only for folder
// variables that a target template may name, and then only where the registry lacks them.
#pragma once

#include <windows.h>

// LoadLibraryExW from the system directory only, unless stopLoadingLibraries has been called: nullptr
// then, as for a library that cannot be loaded.
HMODULE loadSystemLibrary(const wchar_t* name);

// From now on loadSystemLibrary loads nothing; returns once a load in progress has finished. Called
// before the process ends itself (its normal end, a failure's, a console control event's): the end
// of a process takes the loader's lock, which a thread stopped in the middle of a load may hold for
// good. Under Wine a Ctrl-C that ended the launcher while it loaded the shell library hung it.
void stopLoadingLibraries();

// The same, but waits for a load in progress at most waitMs: false, with nothing changed, when it has
// not finished by then. For the console control handler, which the system runs while it holds a lock
// of its own that a library's start-up may need (one that registers a console handler, as the C
// runtime's does under Wine): a load waiting for that lock finishes only once the handler returns.
bool stopLoadingLibrariesWithin(DWORD waitMs);

// SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path): path holds MAX_PATH units.
// E_FAIL when the shell library or the function cannot be had (also once loading has stopped). The
// user's local application data (CSIDL_LOCAL_APPDATA) is read where the shell reads it, in the
// registry, without loading the shell library.

HRESULT getShellFolderPath(int folder, wchar_t* path);

// Fills bytes with count bytes from the system's cryptographic generator (ADVAPI32's RtlGenRandom,
// exported as SystemFunction036), bound on its own first use: ADVAPI32 is loaded for it only by a
// start whose target names {RANDOM}, not by every start that makes or checks a tree, since the
// security functions come from ntdll (base/security_functions.h). False when it cannot be had (also
// once loading has stopped and it was not bound before) or fails. Any thread.
bool fillWithSystemRandom(void* bytes, unsigned long count);
