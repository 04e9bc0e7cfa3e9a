// The payload block's layout, for its reader (the launcher, the host tool) and its writer (the packer).
//
//   offset 0      "QOZ"                    three header bytes
//   offset 3      one Zstandard frame      F bytes; its content is the record stream
//   offset 3+F    00 00                    padding
//   offset 5+F    u64 little-endian 5+F    trailer: the bytes before it
//
// Record stream: records of (name: UTF-16LE units without zero, then one zero unit; size: u64 LE;
// content: size bytes), ended by an empty name. Names are relative paths with backslashes. The first
// record is the entry: the library the launcher's child loads, or the program it starts.
//
// The packer writes the frame with Zstandard's content checksum (descriptor 0x04) unless told not to
// (descriptor 0x00, as blocks were written before checksums); readers take both.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t payloadHeader[3] = {0x51, 0x4F, 0x5A};  // "QOZ"
constexpr size_t payloadHeaderSize = 3;
constexpr size_t payloadPaddingSize = 2;
constexpr size_t payloadTrailerSize = 8;
constexpr size_t payloadBlockOverhead = payloadHeaderSize + payloadPaddingSize + payloadTrailerSize;

constexpr unsigned payloadWindowLog = 27;             // the frame's window, 2^27 bytes: the decoder's default limit
constexpr uint8_t payloadFrameHeaderDescriptor = 0x00;  // no content size, not single-segment, no checksum
constexpr uint8_t payloadChecksumFlag = 0x04;           // the descriptor's bit 2: an XXH64 of the content ends the frame
constexpr uint8_t payloadWindowDescriptor = 0x88;       // window log 27, the largest a packer writes

// The packer declares the smallest window that holds the record stream: a power of two from 2^10 (the
// descriptor's exponent 0) to 2^27 (0x88), mantissa 0. Readers take any window up to 2^27.
constexpr bool isPackedWindowDescriptor(uint8_t descriptor) {
  return (descriptor & 7) == 0 && descriptor <= payloadWindowDescriptor;
}
constexpr size_t recordNameCapacity = 1024;  // units, terminator included: names hold at most 1023 units
