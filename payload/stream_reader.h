// PayloadStream: the one decompressing reader over the payload block. Holds one 128 KiB output window
// and one Zstandard decoder; calls the decoder only when the window is drained. No Win32: the host
// tool and the fuzzers read blocks with this same code.
//
// Every failure ends in failWithMessage() with one of the launcher's messages; nothing is returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t payloadWindowSize = 131072;

// Checks the block's header ("Error, couldn't find attached data header."), allocates the window and
// the decoder ("Error, couldn't allocate memory.") and sets the stream to the start of the frame.
// The block must stay in place while the stream is open.
void openPayloadStreamOver(const uint8_t* block, uint64_t blockSize);

// Copies exactly count bytes of the record stream to destination. A decoder error, or a stream that
// cannot deliver them, ends with "Error, couldn't decode attached data.".
void readPayload(void* destination, uint64_t count);

// After the end marker: decodes the rest of the frame, so that the decoder checks the content checksum
// of a frame that carries one, and checks that the frame ends right there, with exactly the padding
// and the trailer behind it. Content after the end marker, a wrong checksum, a frame that does not end
// or anything else behind it: "Error, couldn't decode attached data.".
void finishPayloadStream();

// Frees the decoder and the window.
void closePayloadStream();

// How many bytes of the block the decoder has consumed so far (for the host tool's reports).
uint64_t payloadInputConsumed();
