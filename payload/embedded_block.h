// The payload block that the build links into the launcher's read-only data, in a section of its own
// (payload/payload_block.S), and the stream opened over it.
#pragma once

#include <stdint.h>

extern "C" const uint8_t korvalPayloadBlock[];       // the block's first byte
extern "C" const uint64_t korvalPayloadBlockSize;    // the block's length in bytes

// Opens the PayloadStream over the linked block.
void openPayloadStream();
