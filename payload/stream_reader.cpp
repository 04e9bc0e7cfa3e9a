#include "payload/stream_reader.h"

#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include "base/fatal.h"
#include "payload/format.h"

namespace {

// Reads of at least this many bytes that find the window drained are decoded straight into the
// caller's buffer. Small reads (record names and sizes, small files) still go through the window,
// where one decoder call serves many of them.
constexpr size_t directDecodeMinimum = 16384;

// One decoder call into output (its pos advanced), from the stream's input; records what the call
// says of the window and the frame.
size_t decodeInto(PayloadStream& stream, ZSTD_outBuffer& output) {
  ZSTD_inBuffer input = {stream.input, stream.inputSize, stream.inputPos};
  size_t result = ZSTD_decompressStream(stream.decoder, &output, &input);
  stream.inputPos = input.pos;
  if (ZSTD_isError(result)) failWithMessage("Error, couldn't decode attached data.");
  stream.windowFilled = output.pos == output.size;
  stream.frameEnded = result == 0;
  return result;
}

// A drained output with no input left and nothing held back by the decoder can never be refilled:
// fail rather than wait for bytes that cannot come.
void requireMoreToCome(const PayloadStream& stream) {
  if (stream.inputPos >= stream.inputSize && !stream.windowFilled) {
    failWithMessage("Error, couldn't decode attached data.");
  }
}

}  // namespace

void openPayloadStreamOver(PayloadStream& stream, const uint8_t* block, uint64_t blockSize) {
  if (blockSize < payloadHeaderSize || block[0] != payloadHeader[0] || block[1] != payloadHeader[1] ||
      block[2] != payloadHeader[2]) {
    failWithMessage("Error, couldn't find attached data header.");
  }
  stream = PayloadStream{};
  stream.window = static_cast<uint8_t*>(malloc(payloadWindowSize));
  if (stream.window == nullptr) failWithMessage("Error, couldn't allocate memory.");
  stream.decoder = ZSTD_createDCtx();
  if (stream.decoder == nullptr) failWithMessage("Error, couldn't allocate memory.");

  // The decoder gets the frame, the padding and the trailer: while the frame has content to deliver,
  // unconsumed input remains, and a read past its end meets the padding as a bad frame header.
  stream.input = block + payloadHeaderSize;
  stream.inputSize = blockSize - payloadHeaderSize;
}

void readPayload(PayloadStream& stream, void* destination, uint64_t count) {
  uint8_t* to = static_cast<uint8_t*>(destination);
  while (count > 0) {
    if (stream.windowPos == stream.windowFill && count >= directDecodeMinimum) {
      // Straight into the destination (an unpacker's piece): the decoder copies out of its own history
      // anyway, and a second copy through the window would touch every byte of a large file once
      // more. The same checks as for the window: a destination the decoder filled may have more to
      // come; one it did not fill, with no input left, never will.
      requireMoreToCome(stream);
      ZSTD_outBuffer direct = {to, static_cast<size_t>(count), 0};
      decodeInto(stream, direct);
      to += direct.pos;
      count -= direct.pos;
      continue;
    }
    if (stream.windowPos == stream.windowFill) {
      requireMoreToCome(stream);
      ZSTD_outBuffer output = {stream.window, payloadWindowSize, 0};
      decodeInto(stream, output);
      stream.windowFill = output.pos;
      stream.windowPos = 0;
      continue;  // a call that only consumed input produced nothing; call again
    }
    size_t available = stream.windowFill - stream.windowPos;
    size_t chunk = count < available ? static_cast<size_t>(count) : available;
    memcpy(to, stream.window + stream.windowPos, chunk);
    stream.windowPos += chunk;
    to += chunk;
    count -= chunk;
  }
}

void finishPayloadStream(PayloadStream& stream) {
  // Whatever the window still holds lies after the end marker.
  if (stream.windowPos != stream.windowFill) failWithMessage("Error, couldn't decode attached data.");
  // The decoder reports the frame's end (result 0) only once the checksum matched; a call after that
  // would take the padding for the next frame's header, so the loop stops there.
  while (!stream.frameEnded) {
    requireMoreToCome(stream);
    ZSTD_outBuffer output = {stream.window, payloadWindowSize, 0};
    size_t consumedBefore = stream.inputPos;
    size_t result = decodeInto(stream, output);
    if (output.pos != 0) failWithMessage("Error, couldn't decode attached data.");
    // With an empty window to write to, a call that neither consumes nor ends has nothing left to do.
    if (result != 0 && stream.inputPos == consumedBefore) failWithMessage("Error, couldn't decode attached data.");
    stream.windowFilled = false;
  }
  stream.windowFill = stream.windowPos = 0;
  if (stream.inputSize - stream.inputPos != payloadPaddingSize + payloadTrailerSize) {
    failWithMessage("Error, couldn't decode attached data.");
  }
}

void closePayloadStream(PayloadStream& stream) {
  ZSTD_freeDCtx(stream.decoder);
  free(stream.window);
  stream = PayloadStream{};
}

uint64_t payloadInputConsumed(const PayloadStream& stream) {
  return payloadHeaderSize + stream.inputPos;
}
