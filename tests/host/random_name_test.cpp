// The run's random name: eight bytes in URL-safe Base64. Pure code, so the exact bits are checked here
// on the host.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "paths/random_name.h"

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::u16string nameFrom(const uint8_t bytes[randomNameBytes]) {
  char16_t name[randomNameLength + 1];
  for (char16_t& unit : name) unit = u'#';
  randomNameFromBytes(bytes, name);
  return std::u16string(name, randomNameLength + 1);  // the terminator included
}

}  // namespace

TEST(RandomName, KnownBytesGiveTheKnownName) {
  const uint8_t bytes[randomNameBytes] = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
  EXPECT_EQ(nameFrom(bytes), std::u16string(u"IQHFT9HQGrI") + u'\0');
}

// Decoding the name must give back the eight bytes, most significant bit first, followed by two zero
// bits: this catches a wrong bit order or a wrong last character that the one example might not.
TEST(RandomName, NameIsElevenUrlSafeCharactersThatDecodeToTheBytes) {
  const uint64_t values[] = {0, 1, 0x8000000000000000ull, ~0ull, 0x0123456789ABCDEFull, 0xDEADBEEFCAFEF00Dull,
                             0x00010000FFFF0000ull};
  for (uint64_t value : values) {
    uint8_t bytes[randomNameBytes];
    for (int i = 0; i < randomNameBytes; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    std::u16string name = nameFrom(bytes);
    ASSERT_EQ(name[randomNameLength], u'\0') << value;

    uint64_t decoded = 0;
    for (int i = 0; i < randomNameLength; ++i) {
      size_t digit = alphabet.find(static_cast<char>(name[i]));
      ASSERT_LT(name[i], 128) << value;
      ASSERT_NE(digit, std::string::npos) << "value " << value << " character " << i;
      if (i < randomNameLength - 1) {
        decoded = (decoded << 6) | digit;
      } else {
        EXPECT_EQ(digit & 3, 0u) << "value " << value << ": the last two bits are padding";
        decoded = (decoded << 4) | (digit >> 2);
      }
    }
    EXPECT_EQ(decoded, value);
  }
}
