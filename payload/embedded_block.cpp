#include "payload/embedded_block.h"

#include "base/own_image.h"
#include "payload/stream_reader.h"

void openPayloadStream(PayloadStream& stream) {
  uint32_t size = 0;
  const uint8_t* block = findOwnSection(PAYLOAD_SECTION_NAME, &size);
  openPayloadStreamOver(stream, block, size);
}
