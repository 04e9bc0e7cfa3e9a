// The one rule for record names, used by the packer before it writes a block, by list, extract and
// verify, and by the launcher before it creates anything. No Win32: the host tool and the fuzzers run
// this same code.
//
// A record name is relative and backslash-separated, at most 1023 UTF-16 units of valid UTF-16. Each
// component is a name that every Windows file system stores as given and that stays below the target
// directory: not empty, not "." or "..", not only dots and blanks, not ending in a dot or blank (Windows
// drops those, and "a." would land on "a"), at most 255 units, free of control units and of
// < > : " / | ? * (a ':' would name a drive or an alternate stream, a '/' is another separator), and not
// a device name that Windows reserves in every directory (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also
// with an extension, a trailing dot or blanks before the dot).
#pragma once

#include <stddef.h>

#include "base/wide_text.h"

enum class RecordNameFault {
  none,
  emptyName,           // no units at all
  nameTooLong,         // more than 1023 units
  emptyComponent,      // a leading, trailing or doubled backslash
  currentDirectory,    // "."
  parentDirectory,     // ".."
  dotsAndBlanksOnly,   // "...", ". .": Windows trims them towards "." or ".."
  componentTooLong,    // more than 255 units
  controlUnit,         // a unit below 0x20
  reservedCharacter,   // one of < > : " / | ? *
  unpairedSurrogate,   // not valid UTF-16
  trailingDotOrBlank,  // Windows drops it, so the file would get another name
  reservedDeviceName,  // CON, NUL.txt, com1, ...
};

struct RecordNameCheck {
  RecordNameFault fault = RecordNameFault::none;
  WideUnit unit = 0;  // for controlUnit and reservedCharacter: the unit found
};

constexpr size_t longestRecordName = 1023;    // units, without the terminator
constexpr size_t longestNameComponent = 255;  // NTFS and every other Windows file system

// Checks one component, which holds no backslash.
RecordNameCheck checkRecordNameComponent(const WideUnit* component, size_t length);

// Checks a whole name, every component.
RecordNameCheck checkRecordName(const WideUnit* name, size_t length);

// A short English reason for a fault, for the host tool's messages ("reserved device name on
// Windows"); "" for none.
const char* recordNameFaultText(RecordNameFault fault);
