#include "payload/record_reader.h"

#include "base/fatal.h"
#include "base/little_endian.h"
#include "payload/record_name.h"
#include "payload/stream_reader.h"

size_t readRecordName(PayloadStream& stream, WideUnit name[recordNameCapacity]) {
  for (size_t length = 0;; ++length) {
    // The last unit of the buffer is kept for the terminator: a 1024th non-zero unit means the name
    // is longer than the format allows, and the stream is damaged.
    if (length == recordNameCapacity) failWithMessage("Error, couldn't decode attached data.");
    uint8_t bytes[2];
    readPayload(stream, bytes, 2);
    WideUnit unit = static_cast<WideUnit>(loadLittleEndian16(bytes));
    name[length] = unit;
    if (unit == 0) return length;
  }
}

size_t readSafeRecordName(PayloadStream& stream, WideUnit name[recordNameCapacity]) {
  size_t length = readRecordName(stream, name);
  if (length > 0 && checkRecordName(name, length).fault != RecordNameFault::none) {
    failWithMessage("Error, couldn't decode attached data.");
  }
  return length;
}

uint64_t readRecordSize(PayloadStream& stream) {
  uint8_t bytes[8];
  readPayload(stream, bytes, 8);
  return loadLittleEndian64(bytes);
}
