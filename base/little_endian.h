// Little-endian loads and stores: the payload format, the PE headers the host tool reads and the test
// fixtures all use these, so a byte order is spelled out in one place only. No Win32; the launcher and
// the host tool share it.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline uint64_t loadLittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

inline uint16_t loadLittleEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(loadLittleEndian(bytes, 2));
}
inline uint32_t loadLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(loadLittleEndian(bytes, 4));
}
inline uint64_t loadLittleEndian64(const uint8_t* bytes) {
  return loadLittleEndian(bytes, 8);
}

inline void storeLittleEndian(uint8_t* bytes, size_t count, uint64_t value) {
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void storeLittleEndian16(uint8_t* bytes, uint16_t value) {
  storeLittleEndian(bytes, 2, value);
}
inline void storeLittleEndian32(uint8_t* bytes, uint32_t value) {
  storeLittleEndian(bytes, 4, value);
}
inline void storeLittleEndian64(uint8_t* bytes, uint64_t value) {
  storeLittleEndian(bytes, 8, value);
}
