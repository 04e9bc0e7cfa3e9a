#include "paths/random_name.h"

static const char urlSafeBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void randomNameFromBytes(const uint8_t bytes[randomNameBytes], WideUnit name[randomNameLength + 1]) {
  // 64 bits, most significant first, six at a time: 10 full characters and a last one that holds the
  // low four bits of the last byte followed by two zero bits. No padding.
  int out = 0;
  uint32_t bits = 0;
  int bitCount = 0;
  for (int i = 0; i < randomNameBytes; ++i) {
    bits = (bits << 8) | bytes[i];
    bitCount += 8;
    while (bitCount >= 6) {
      bitCount -= 6;
      name[out++] = static_cast<WideUnit>(urlSafeBase64[(bits >> bitCount) & 0x3F]);
    }
  }
  name[out++] = static_cast<WideUnit>(urlSafeBase64[(bits << (6 - bitCount)) & 0x3F]);
  name[out] = 0;
}
