#include "cli/payload_file.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <zstd.h>

#include "cli/names.h"
#include "cli/pe_image.h"
#include "cli/tool_error.h"
#include "payload/record_reader.h"
#include "payload/stream_reader.h"

namespace korval {

namespace {
constexpr const char* notALauncher = "it is not a korval-onefile launcher";
}

LocatedBlock locateBlock(const std::filesystem::path& path, std::span<const uint8_t> file) {
  if (!looksLikePeImage(file)) {
    // Only a block starts with the header; anything else (text, an ELF program, a ZIP) would fail on
    // its first byte with the reader's words, which name no file.
    if (file.size() < payloadHeaderSize || !std::equal(payloadHeader, payloadHeader + payloadHeaderSize, file.begin())) {
      throw FileError(path, notALauncher);
    }
    return LocatedBlock{file, 0, false};
  }
  PeImage image;
  try {
    image = parsePeImage(file);
  } catch (const PeError& error) {
    // A launcher cut inside its headers, or a file that only starts like a Windows program.
    if (file.size() >= 0x40 && std::string_view(error.what()).starts_with("truncated")) {
      throw FileError(path, std::string("it is cut short (") + error.what() + ")");
    }
    throw FileError(path, notALauncher);
  }
  for (const PeSection& section : image.sections) {
    if (section.name != PAYLOAD_SECTION_NAME) continue;
    // The raw data is padded to the file alignment and the virtual size to the section alignment, so
    // the virtual size only bounds the block. The frame gives its exact length; when the frame is
    // too damaged to say, the whole section is handed on and the reader or verify reports the damage.
    uint64_t end = static_cast<uint64_t>(section.rawOffset) + section.virtualSize;
    if (end > file.size()) {
      throw FileError(path, "it is cut short (its " PAYLOAD_SECTION_NAME " section ends " +
                                std::to_string(end - file.size()) + " bytes past the end of the file)");
    }
    if (section.virtualSize > section.rawSize) {
      throw FileError(path, "its " PAYLOAD_SECTION_NAME " section is larger in memory than in the file");
    }
    std::span<const uint8_t> block = file.subspan(section.rawOffset, section.virtualSize);
    if (block.size() > payloadHeaderSize) {
      size_t frame = ZSTD_findFrameCompressedSize(block.data() + payloadHeaderSize, block.size() - payloadHeaderSize);
      uint64_t length = frame + payloadBlockOverhead;
      if (!ZSTD_isError(frame) && length <= block.size() &&
          std::all_of(block.begin() + static_cast<ptrdiff_t>(length), block.end(), [](uint8_t b) { return b == 0; })) {
        block = block.first(length);
      }
    }
    return LocatedBlock{block, section.rawOffset, true};
  }
  throw FileError(path, notALauncher);
}

bool blockHasChecksum(std::span<const uint8_t> block) {
  return block.size() > payloadHeaderSize + 4 && (block[payloadHeaderSize + 4] & payloadChecksumFlag) != 0;
}

PayloadReader::PayloadReader(std::span<const uint8_t> block) {
  try {
    openPayloadStreamOver(stream_, block.data(), block.size());
  } catch (...) {
    closePayloadStream(stream_);
    throw;
  }
}

PayloadReader::~PayloadReader() {
  closePayloadStream(stream_);
}

std::optional<std::u16string> PayloadReader::nextName() {
  WideUnit name[recordNameCapacity];
  size_t length = readRecordName(stream_, name);
  streamOffset_ += 2 * (length + 1);
  if (length == 0) return std::nullopt;
  ++records_;
  return std::u16string(name, name + length);  // WideUnit is wchar_t on Windows
}

void PayloadReader::finish() {
  finishPayloadStream(stream_);
}

uint64_t PayloadReader::nextSize() {
  uint64_t size = readRecordSize(stream_);
  streamOffset_ += 8;
  return size;
}

void PayloadReader::read(void* destination, uint64_t count) {
  if (count == 0) return;
  readPayload(stream_, destination, count);
  streamOffset_ += count;
}

void PayloadReader::skip(uint64_t count) {
  static std::vector<uint8_t> scratch(payloadWindowSize);
  while (count > 0) {
    uint64_t chunk = std::min<uint64_t>(count, scratch.size());
    read(scratch.data(), chunk);
    count -= chunk;
  }
}


}  // namespace korval
