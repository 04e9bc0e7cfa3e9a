// The launcher's own stream and record reader over arbitrary blocks, read the way the unpacker reads
// them: name, size, content in chunks of up to 32 KiB, until the end marker or a failure.
//
// Beside the sanitizers' checks, the reader is compared with a plain decode of the same block: each
// decoder result appended to one string, with the decoder called on the same terms (the whole window
// each time; stop on an error, or when no input is left and the last call did not fill the window).
// Every byte the reader hands out must be that string's byte at the same place, and the reader must
// fail exactly when it needs a byte the string does not have, or meets a name of more than 1023 units.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "base/fatal_host.h"
#include "payload/format.h"
#include "payload/record_reader.h"
#include "payload/stream_reader.h"

namespace {

// Decoded output beyond this is not compared: a few hundred bytes of frame can ask for gigabytes.
constexpr size_t referenceLimit = size_t(32) << 20;
constexpr size_t contentChunk = 32768;

struct Reference {
  std::string bytes;
  bool limited = false;  // stopped at referenceLimit: bytes past it are unknown, not missing
};

Reference decodePlainly(const uint8_t* block, size_t size) {
  Reference reference;
  // One decoder for every input: a frame's window may be 128 MiB, which is costly to map each time.
  static ZSTD_DCtx* decoder = ZSTD_createDCtx();
  ZSTD_DCtx_reset(decoder, ZSTD_reset_session_only);
  static std::vector<uint8_t> window(payloadWindowSize);
  ZSTD_inBuffer input{block + payloadHeaderSize, size - payloadHeaderSize, 0};
  bool filled = false;
  while (input.pos < input.size || filled) {
    ZSTD_outBuffer output{window.data(), window.size(), 0};
    size_t result = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(result)) break;
    filled = output.pos == window.size();
    reference.bytes.append(reinterpret_cast<const char*>(window.data()), output.pos);
    if (reference.bytes.size() > referenceLimit) {
      reference.limited = true;
      break;
    }
  }
  return reference;
}

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "payload_stream_fuzz: %s\n", what);
  abort();
}

// Follows the reader through the record stream and checks each step against the reference.
struct Walk {
  const Reference& reference;
  size_t position = 0;  // record-stream bytes the reader has handed out

  // How many bytes the reference holds from position on; SIZE_MAX when it was cut at the limit.
  size_t available() const {
    if (reference.limited) return SIZE_MAX;
    return reference.bytes.size() - position;
  }
  bool beyondLimit(size_t count) const { return reference.limited && position + count > reference.bytes.size(); }

  void expectBytes(const uint8_t* got, size_t count) {
    check(position + count <= reference.bytes.size(), "the reader handed out bytes the decoder never gave");
    check(memcmp(got, reference.bytes.data() + position, count) == 0, "the reader handed out wrong bytes");
    position += count;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool headerOk = size >= payloadHeaderSize && memcmp(data, payloadHeader, payloadHeaderSize) == 0;
  Reference reference;
  if (headerOk) reference = decodePlainly(data, size);
  Walk walk{reference};

  enum Step { opening, name, recordSize, content } step = opening;
  size_t pendingCount = 0;  // bytes of the read that was under way when a failure came
  std::string failure;
  PayloadStream stream;
  try {
    openPayloadStreamOver(stream, data, size);
    for (;;) {
      step = name;
      // A name needs at least its terminator; past the reference's limit nothing can be checked.
      if (walk.beyondLimit(recordNameCapacity * 2)) break;
      WideUnit units[recordNameCapacity];
      size_t length = readRecordName(stream, units);
      check(length < recordNameCapacity, "a name longer than the buffer was accepted");
      uint8_t encoded[recordNameCapacity * 2];
      for (size_t i = 0; i <= length; ++i) {
        check(i == length ? units[i] == 0 : units[i] != 0, "a name's units and its length disagree");
        encoded[2 * i] = static_cast<uint8_t>(units[i]);
        encoded[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
      }
      walk.expectBytes(encoded, 2 * (length + 1));
      if (length == 0) break;

      step = recordSize;
      if (walk.beyondLimit(8)) break;
      pendingCount = 8;
      uint64_t remaining = readRecordSize(stream);
      uint8_t sizeBytes[8];
      for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<uint8_t>(remaining >> (8 * i));
      walk.expectBytes(sizeBytes, 8);

      step = content;
      static uint8_t chunk[contentChunk];
      while (remaining > 0) {
        size_t count = remaining < contentChunk ? static_cast<size_t>(remaining) : contentChunk;
        if (walk.beyondLimit(count)) break;
        pendingCount = count;
        readPayload(stream, chunk, count);
        walk.expectBytes(chunk, count);
        remaining -= count;
      }
      if (remaining > 0) break;
    }
  } catch (const PayloadError& error) {
    failure = error.what();
  }
  closePayloadStream(stream);

  if (!headerOk) {
    check(failure == "Error, couldn't find attached data header.", "a bad header was not reported as one");
    return 0;
  }
  if (failure.empty()) return 0;
  check(failure == "Error, couldn't decode attached data.", "an unexpected message");
  if (step == name) {
    // The name that failed: either the reference runs out before its zero unit, or it holds 1024
    // non-zero units in a row.
    size_t units = 0;
    while (2 * units + 1 < walk.available() &&
           (reference.bytes[walk.position + 2 * units] != 0 || reference.bytes[walk.position + 2 * units + 1] != 0)) {
      ++units;
      if (units == recordNameCapacity) return 0;
    }
    check(2 * units + 1 >= walk.available(), "a readable name was reported as damaged");
  } else {
    check(step != opening, "a block with a good header failed to open");
    check(pendingCount > walk.available(), "a read that the decoded bytes could serve was reported as damaged");
  }
  return 0;
}
