// Reading the record stream's fields from the PayloadStream. No Win32; shared with the host tool.
#pragma once

#include <stdint.h>

#include "base/wide_text.h"
#include "payload/format.h"
#include "payload/stream_reader.h"

// Reads one name, unit by unit, into name (recordNameCapacity units) up to and including its zero
// unit. Returns its length; 0 is the end marker. A name of more than 1023 units ends the process with
// "Error, couldn't decode attached data." before anything is written past the buffer.
size_t readRecordName(PayloadStream& stream, WideUnit name[recordNameCapacity]);

// The same for a name that the launcher will use as a path below its directory: whatever a damaged or
// forged block holds, nothing may be created outside that directory, on a device, in another drive or
// in an alternate stream, so such a name (checkRecordName) ends the process with "Error, couldn't
// decode attached data." too: it means the block is not one that `pack` wrote.
size_t readSafeRecordName(PayloadStream& stream, WideUnit name[recordNameCapacity]);

// Reads a record's 8-byte little-endian size.
uint64_t readRecordSize(PayloadStream& stream);
