// The launcher's own image as the system mapped it: the sections that `pack` added, found by name in
// the image's section table (base/image_sections.h). No search of the file, nothing taken from its end.
#pragma once

#include <stdint.h>

#include "base/image_sections.h"

// The mapped bytes of the section named name (at most 8 characters) and, in *size, its virtual size;
// null and a size of 0 when the image has no such section (the prebuilt launcher before packing).
const uint8_t* findOwnSection(const char* name, uint32_t* size);

// Whether this is a console launcher: the subsystem that `pack` wrote into the image's header (the
// console's for --console, or for an entry program of the console's own). Its Ctrl-C and Ctrl-Break
// are the application's.
bool isConsoleLauncher();

// The text stored under key in the constants record, or L"" when the record or the key is missing or
// the record is damaged. The text lives in the mapped image as long as the process does.
const wchar_t* launcherConstant(LauncherConstant key);
