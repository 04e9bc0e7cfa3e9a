// The shell folder query of <shlobj.h>, for the template fuzzer (see windows.h beside this file).
#pragma once

#include "windows.h"

#define CSIDL_PROFILE 0x0028
#define CSIDL_LOCAL_APPDATA 0x001c
#define SHGFP_TYPE_CURRENT 0

HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, wchar_t* path);
