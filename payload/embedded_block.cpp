#include "payload/embedded_block.h"

#include "payload/stream_reader.h"

void openPayloadStream() {
  openPayloadStreamOver(korvalPayloadBlock, korvalPayloadBlockSize);
}
