#include "payload/stream_reader.h"

#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include "base/fatal.h"
#include "payload/format.h"

// The one stream of the process. output doubles as the read state between decoder calls: its size is
// the window's fill and its pos the read cursor (0 <= pos <= size <= payloadWindowSize).
static ZSTD_inBuffer input;
static ZSTD_outBuffer output;
static bool windowFilled;  // the latest decoder call filled the whole window: it may hold more
static bool frameEnded;    // the latest decoder call ended the frame (checksum checked, if any)
static ZSTD_DCtx* decoder;

// Reads of at least this many bytes that find the window drained are decoded straight into the
// caller's buffer. Small reads (record names and sizes, small files) still go through the window,
// where one decoder call serves many of them.
static constexpr size_t directDecodeMinimum = 16384;

void openPayloadStreamOver(const uint8_t* block, uint64_t blockSize) {
  if (blockSize < payloadHeaderSize || block[0] != payloadHeader[0] || block[1] != payloadHeader[1] ||
      block[2] != payloadHeader[2]) {
    failWithMessage("Error, couldn't find attached data header.");
  }
  void* window = malloc(payloadWindowSize);
  if (window == nullptr) failWithMessage("Error, couldn't allocate memory.");
  decoder = ZSTD_createDCtx();
  if (decoder == nullptr) failWithMessage("Error, couldn't allocate memory.");

  // The decoder gets the frame, the padding and the trailer: while the frame has content to deliver,
  // unconsumed input remains, and a read past its end meets the padding as a bad frame header.
  input.src = block + payloadHeaderSize;
  input.size = blockSize - payloadHeaderSize;
  input.pos = 0;
  output.dst = window;
  output.size = 0;
  output.pos = 0;
  windowFilled = false;
  frameEnded = false;
}

void readPayload(void* destination, uint64_t count) {
  uint8_t* to = static_cast<uint8_t*>(destination);
  while (count > 0) {
    if (output.pos == output.size && count >= directDecodeMinimum) {
      // Straight into the destination (an unpacker's piece): the decoder copies out of its own history
      // anyway, and a second copy through the window would touch every byte of a large file once
      // more. The same checks as for the window: a destination the decoder filled may have more to
      // come; one it did not fill, with no input left, never will.
      if (input.pos >= input.size && !windowFilled) failWithMessage("Error, couldn't decode attached data.");
      ZSTD_outBuffer direct = {to, static_cast<size_t>(count), 0};
      size_t result = ZSTD_decompressStream(decoder, &direct, &input);
      if (ZSTD_isError(result)) failWithMessage("Error, couldn't decode attached data.");
      windowFilled = direct.pos == direct.size;
      frameEnded = result == 0;
      to += direct.pos;
      count -= direct.pos;
      continue;
    }
    if (output.pos == output.size) {
      // A drained window with no input left and nothing held back by the decoder can never be
      // refilled: fail rather than wait for bytes that cannot come.
      if (input.pos >= input.size && !windowFilled) failWithMessage("Error, couldn't decode attached data.");
      output.size = payloadWindowSize;
      output.pos = 0;
      size_t result = ZSTD_decompressStream(decoder, &output, &input);
      if (ZSTD_isError(result)) failWithMessage("Error, couldn't decode attached data.");
      windowFilled = output.pos == payloadWindowSize;
      frameEnded = result == 0;
      output.size = output.pos;
      output.pos = 0;
      continue;  // a call that only consumed input produced nothing; call again
    }
    size_t available = output.size - output.pos;
    size_t chunk = count < available ? static_cast<size_t>(count) : available;
    memcpy(to, static_cast<uint8_t*>(output.dst) + output.pos, chunk);
    output.pos += chunk;
    to += chunk;
    count -= chunk;
  }
}

void finishPayloadStream() {
  // Whatever the window still holds lies after the end marker.
  if (output.pos != output.size) failWithMessage("Error, couldn't decode attached data.");
  // The decoder reports the frame's end (result 0) only once the checksum matched; a call after that
  // would take the padding for the next frame's header, so the loop stops there.
  while (!frameEnded) {
    if (input.pos >= input.size && !windowFilled) failWithMessage("Error, couldn't decode attached data.");
    output.size = payloadWindowSize;
    output.pos = 0;
    size_t consumedBefore = input.pos;
    size_t result = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(result) || output.pos != 0) failWithMessage("Error, couldn't decode attached data.");
    // With an empty window to write to, a call that neither consumes nor ends has nothing left to do.
    if (result != 0 && input.pos == consumedBefore) failWithMessage("Error, couldn't decode attached data.");
    windowFilled = false;
    frameEnded = result == 0;
  }
  output.size = output.pos = 0;
  if (input.size - input.pos != payloadPaddingSize + payloadTrailerSize) {
    failWithMessage("Error, couldn't decode attached data.");
  }
}

void closePayloadStream() {
  ZSTD_freeDCtx(decoder);
  decoder = nullptr;
  free(output.dst);
  output.dst = nullptr;
  output.size = output.pos = 0;
}

uint64_t payloadInputConsumed() {
  return payloadHeaderSize + input.pos;
}
