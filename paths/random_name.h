// The run's random name: eight bytes in URL-safe Base64, always 11 characters. Pure code, shared with
// the host tests.
#pragma once

#include <stdint.h>

#include "base/wide_text.h"

constexpr int randomNameLength = 11;

constexpr int randomNameBytes = 8;

// Writes the 11-character name of bytes, and a terminator, to name (12 units): the bytes in order,
// most significant bit first, six bits a character, the last one the low four bits of the last byte
// and two zero bits; no padding.
void randomNameFromBytes(const uint8_t bytes[randomNameBytes], WideUnit name[randomNameLength + 1]);
