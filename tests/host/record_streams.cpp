#include "record_streams.h"

#include <sstream>

#include "base/little_endian.h"

namespace korval {

std::string encodeRecords(const std::vector<MemoryRecord>& records) {
  std::string stream;
  auto put = [&](size_t count, uint64_t value) {
    uint8_t bytes[8];
    storeLittleEndian(bytes, count, value);
    stream.append(reinterpret_cast<const char*>(bytes), count);
  };
  for (const MemoryRecord& record : records) {
    for (char16_t unit : record.name) put(2, unit);
    put(2, 0);
    put(8, record.content.size());
    stream += record.content;
  }
  put(2, 0);
  return stream;
}

std::vector<uint8_t> blockFromStream(std::string_view stream, const BlockOptions& given) {
  BlockOptions options = given;
  if (options.streamSize == 0) options.streamSize = stream.size();
  std::ostringstream out;
  {
    BlockWriter writer(out, options);
    writer.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    writer.finish();
  }
  std::string bytes = std::move(out).str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace korval
