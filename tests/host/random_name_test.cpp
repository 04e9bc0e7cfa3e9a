// The run's random name: xorshift bytes in URL-safe Base64. Pure code, so the exact bits are checked
// here on the host.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "paths/random_name.h"

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::u16string nameFrom(uint32_t state) {
  char16_t name[randomNameLength + 1];
  for (char16_t& unit : name) unit = u'#';
  randomNameFromState(state, name);
  return std::u16string(name, randomNameLength + 1);  // the terminator included
}

}  // namespace

TEST(RandomName, StateOneGivesTheKnownBytesAndName) {
  uint8_t bytes[8];
  randomNameBytes(1, bytes);
  const uint8_t expected[8] = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
  EXPECT_EQ(nameFrom(1), std::u16string(u"IQHFT9HQGrI") + u'\0');
}

// Decoding the name must give back the eight bytes, most significant bit first, followed by two zero
// bits: this catches a wrong bit order or a wrong last character that the one example might not.
TEST(RandomName, NameIsElevenUrlSafeCharactersThatDecodeToTheBytes) {
  const uint32_t states[] = {1, 2, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0xDEADBEEFu, 4242, 0x00010000u};
  for (uint32_t state : states) {
    std::u16string name = nameFrom(state);
    ASSERT_EQ(name[randomNameLength], u'\0') << state;
    uint8_t bytes[8];
    randomNameBytes(state, bytes);

    uint64_t decoded = 0;
    for (int i = 0; i < randomNameLength; ++i) {
      size_t value = alphabet.find(static_cast<char>(name[i]));
      ASSERT_LT(name[i], 128) << state;
      ASSERT_NE(value, std::string::npos) << "state " << state << " character " << i;
      if (i < randomNameLength - 1) {
        decoded = (decoded << 6) | value;
      } else {
        EXPECT_EQ(value & 3, 0u) << "state " << state << ": the last two bits are padding";
        decoded = (decoded << 4) | (value >> 2);
      }
    }
    uint64_t original = 0;
    for (uint8_t b : bytes) original = (original << 8) | b;
    EXPECT_EQ(decoded, original) << "state " << state;
  }
}
