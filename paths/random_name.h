// The run's random name: eight xorshift32 bytes in URL-safe Base64, always 11 characters. Pure code,
// shared with the host tests.
#pragma once

#include <stdint.h>

#include "base/wide_text.h"

constexpr int randomNameLength = 11;

// Advances state (never 0) eight times and writes the eight low bytes to bytes.
void randomNameBytes(uint32_t state, uint8_t bytes[8]);

// Writes the 11-character name made from state, and a terminator, to name (12 units).
void randomNameFromState(uint32_t state, WideUnit name[randomNameLength + 1]);
