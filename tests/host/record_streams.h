// Blocks around any record stream at all, unchecked, so that tests can build the odd streams a reader
// must survive (duplicate names, bytes after the end marker, names that are too long). Patch the
// trailer afterwards for a wrong one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/block_writer.h"

namespace korval {

struct MemoryRecord {
  std::u16string name;
  std::string content;
};

// The record stream of records, in order, followed by the end marker.
std::string encodeRecords(const std::vector<MemoryRecord>& records);

// A block whose frame holds exactly stream, whatever it is.
std::vector<uint8_t> blockFromStream(std::string_view stream, const BlockOptions& options = {});

}  // namespace korval
