// The shell folder constants of <shlobj.h>, for the template fuzzer (see windows.h beside this file);
// the query itself is getShellFolderPath (base/system_library.h), defined in template_platform.cpp.
#pragma once

#include "windows.h"

#define CSIDL_PROFILE 0x0028
#define CSIDL_LOCAL_APPDATA 0x001c
#define SHGFP_TYPE_CURRENT 0


