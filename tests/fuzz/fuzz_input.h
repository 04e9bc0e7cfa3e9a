// Turning a fuzzer's bytes into UTF-16 text. Most interesting units are ASCII (blank, tab, quote,
// backslash, braces), so a byte below 0xF0 is a unit of its own, which keeps those one mutation away;
// a byte from 0xF0 up starts a full 16-bit unit in the next two bytes (little-endian), so that every
// unit, surrogates included, can still appear.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Reads one unit at data[*at], advancing *at; false at the end of the input.
inline bool nextFuzzUnit(const uint8_t* data, size_t size, size_t* at, char16_t* unit) {
  if (*at >= size) return false;
  uint8_t byte = data[(*at)++];
  if (byte < 0xF0) {
    *unit = byte;
    return true;
  }
  if (*at + 2 > size) return false;
  *unit = static_cast<char16_t>(data[*at] | (data[*at + 1] << 8));
  *at += 2;
  return true;
}

// Text up to the next zero unit (which is consumed) or the end of the input.
inline std::u16string fuzzText(const uint8_t* data, size_t size, size_t* at) {
  std::u16string text;
  char16_t unit;
  while (nextFuzzUnit(data, size, at, &unit) && unit != 0) text.push_back(unit);
  return text;
}
