// Opening a launcher or a raw block for reading, and walking its records with the launcher's own
// reader (payload/stream_reader.cpp, payload/record_reader.cpp), whose failures arrive as PayloadError.
#pragma once

#include "payload/stream_reader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/image_sections.h"
#include "cli/platform.h"
#include "payload/format.h"

namespace korval {

struct LocatedBlock {
  std::span<const uint8_t> block;
  uint64_t fileOffset = 0;   // where the block starts in the file
  bool inExecutable = false;
};

// A launcher's block is in its PE section PAYLOAD_SECTION_NAME, whose virtual size bounds the block's
// length (the linker rounds it up); a file that starts with the block's header is taken as a raw
// block. Throws FileError naming path: "it is not a korval-onefile launcher" for anything else (a PE
// image without the section too), "it is cut short (...)" for headers or a section past the file's end.
LocatedBlock locateBlock(const std::filesystem::path& path, std::span<const uint8_t> file);

// Whether the block's frame header says that the frame ends in a content checksum.
bool blockHasChecksum(std::span<const uint8_t> block);

// The one PayloadStream of the process, opened over a block and closed when this goes away, also when
// a PayloadError unwinds through it. Only one may exist at a time.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> block);
  ~PayloadReader();
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  // The next record's name, or nullopt at the end marker.
  std::optional<std::u16string> nextName();
  // After the end marker: checks the rest of the frame as the launcher does before it runs anything
  // (the content checksum, nothing after the end marker, only padding and trailer behind the frame).
  void finish();
  uint64_t nextSize();
  void read(void* destination, uint64_t count);
  // Skips count content bytes.
  void skip(uint64_t count);

  uint64_t streamOffset() const { return streamOffset_; }  // record-stream bytes delivered so far
  uint64_t recordIndex() const { return records_; }         // records whose name has been read
  uint64_t blockOffset() const { return payloadInputConsumed(stream_); }  // block bytes the decoder took

 private:
  PayloadStream stream_;
  uint64_t streamOffset_ = 0;
  uint64_t records_ = 0;
};


}  // namespace korval
