// PayloadStream: a decompressing reader over a payload block. Holds one 128 KiB output window and one
// Zstandard decoder; calls the decoder only when the window is drained. No Win32: the host tool and
// the fuzzers read blocks with this same code. A stream is a value of its owner's (the launcher's run,
// a command of the tool), used by one thread at a time; a process may open one after another.
//
// Every failure ends in failWithMessage() with one of the launcher's messages; nothing is returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t payloadWindowSize = 131072;

struct ZSTD_DCtx_s;

// The reading state between decoder calls. The window's fill and read cursor double as the output
// buffer of the decoder (0 <= windowPos <= windowFill <= payloadWindowSize).
struct PayloadStream {
  const uint8_t* input = nullptr;  // the frame, its padding and trailer
  size_t inputSize = 0;
  size_t inputPos = 0;
  uint8_t* window = nullptr;
  size_t windowFill = 0;
  size_t windowPos = 0;
  bool windowFilled = false;  // the latest decoder call filled its whole output: it may hold more
  bool frameEnded = false;    // the latest decoder call ended the frame (checksum checked, if any)
  ZSTD_DCtx_s* decoder = nullptr;
};

// Checks the block's header ("Error, couldn't find attached data header."), allocates the window and
// the decoder ("Error, couldn't allocate memory.") and sets the stream to the start of the frame.
// The block must stay in place while the stream is open.
void openPayloadStreamOver(PayloadStream& stream, const uint8_t* block, uint64_t blockSize);

// Copies exactly count bytes of the record stream to destination. A decoder error, or a stream that
// cannot deliver them, ends with "Error, couldn't decode attached data.".
void readPayload(PayloadStream& stream, void* destination, uint64_t count);

// After the end marker: decodes the rest of the frame, so that the decoder checks the content checksum
// of a frame that carries one, and checks that the frame ends right there, with exactly the padding
// and the trailer behind it. Content after the end marker, a wrong checksum, a frame that does not end
// or anything else behind it: "Error, couldn't decode attached data.".
void finishPayloadStream(PayloadStream& stream);

// Frees the decoder and the window; the stream can be opened again.
void closePayloadStream(PayloadStream& stream);

// How many bytes of the block the decoder has consumed so far (for the host tool's reports).
uint64_t payloadInputConsumed(const PayloadStream& stream);
