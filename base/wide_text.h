// Wide text in fixed-capacity buffers: the unit type shared by the launcher and the host tool, and the
// one checked way to append to such a buffer.
//
// A capacity counts UTF-16 units with the terminator included, so a buffer of N units holds text of at
// most N-1 units. An append that would not fit ends the process through abort(), without a message:
// an overflow of a fixed buffer is an internal fault, never a silent truncation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// The launcher's wchar_t is the UTF-16 unit; code shared with the Linux host tool uses char16_t there.
#if defined(_WIN32)
using WideUnit = wchar_t;
#define WIDE_TEXT(s) L##s
#else
using WideUnit = char16_t;
#define WIDE_TEXT(s) u##s
#endif
// The same for a macro that names a narrow literal: its text, not its name, becomes wide.
#define WIDE_TEXT_OF(macro) WIDE_TEXT(macro)

inline size_t wideLength(const WideUnit* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Appends one unit to the text in buffer, which must already be terminated.
inline void appendWideUnit(WideUnit* buffer, size_t capacity, WideUnit unit) {
  size_t length = wideLength(buffer);
  if (length + 2 > capacity) abort();
  buffer[length] = unit;
  buffer[length + 1] = 0;
}

// Appends text to the text in buffer, which must already be terminated.
inline void appendWideText(WideUnit* buffer, size_t capacity, const WideUnit* text) {
  size_t length = wideLength(buffer);
  size_t extra = wideLength(text);
  if (length + extra + 1 > capacity) abort();
  for (size_t i = 0; i < extra; ++i) buffer[length + i] = text[i];
  buffer[length + extra] = 0;
}

// Text built from its start with its length tracked, for long texts built unit by unit (a command
// line of 32,767 units) where the untracked appends above would rescan the text every time. An append
// that would not fit aborts, unless the builder was made to stop instead: it then appends nothing more
// and says so in overflowed, for a text whose length its caller reports as a failure of its own.
struct WideTextBuilder {
  WideUnit* buffer;
  size_t capacity;
  size_t length;
  bool stopWhenFull;
  bool overflowed;

  WideTextBuilder(WideUnit* buffer_, size_t capacity_, bool stopWhenFull_ = false)
      : buffer(buffer_), capacity(capacity_), length(0), stopWhenFull(stopWhenFull_), overflowed(false) {
    if (capacity == 0) abort();
    buffer[0] = 0;
  }
  void append(WideUnit unit) {
    if (overflowed) return;
    if (length + 2 > capacity) {
      if (!stopWhenFull) abort();
      overflowed = true;
      return;
    }
    buffer[length++] = unit;
    buffer[length] = 0;
  }
  void append(const WideUnit* text) {
    while (*text != 0) append(*text++);
  }
};

// Replaces the text in buffer by text.
inline void copyWideText(WideUnit* buffer, size_t capacity, const WideUnit* text) {
  if (capacity == 0) abort();
  buffer[0] = 0;
  appendWideText(buffer, capacity, text);
}

// True when a and b are the same text, unit for unit.
inline bool sameWideText(const WideUnit* a, const WideUnit* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// True when text begins with prefix.
inline bool wideTextStartsWith(const WideUnit* text, const WideUnit* prefix) {
  while (*prefix != 0) {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

// The longest decimal text of a 64-bit value, without terminator.
constexpr size_t decimalDigitsCapacity = 20;

// Writes value in decimal, most significant digit first and without terminator, into digits (narrow or
// wide units) and returns the number of digits.
template <typename Unit>
size_t formatDecimal(uint64_t value, Unit digits[decimalDigitsCapacity]) {
  Unit reversed[decimalDigitsCapacity];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<Unit>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return count;
}

// Appends value in decimal to the text in buffer, which must already be terminated.
inline void appendDecimal(WideUnit* buffer, size_t capacity, uint64_t value) {
  WideUnit digits[decimalDigitsCapacity + 1];
  digits[formatDecimal(value, digits)] = 0;
  appendWideText(buffer, capacity, digits);
}
