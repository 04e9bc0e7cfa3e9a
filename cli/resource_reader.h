// A PE image's resource directory read from the file in memory: the three-level tree (type, name,
// language) and the data its entries point at. Never trusts an offset in it: every read is checked
// against the directory's size and the sections' stored bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cli/pe_image.h"

namespace korval {

constexpr uint32_t rtIcon = 3;
constexpr uint32_t rtGroupIcon = 14;
constexpr uint32_t rtVersion = 16;
constexpr uint32_t rtManifest = 24;

class ResourceReader {
 public:
  // The image's resource directory (data directory 2), or nullopt when it has none.
  static std::optional<ResourceReader> open(std::span<const uint8_t> file, const PeImage& image);

  ResourceReader(std::span<const uint8_t> file, const PeImage& image, uint32_t rootRva, uint32_t size)
      : file_(file), image_(image), rootRva_(rootRva), size_(size) {}

  // The entries of the directory at offset (from the root): (name or ID, target), in stored order.
  struct Entry {
    bool named;
    uint32_t id;
    uint32_t target;  // with subdirectoryFlag: a directory's offset, else a data entry's
  };
  static constexpr uint32_t subdirectoryFlag = 0x80000000u;

  // Throws PeError when the directory lies outside the resource directory or is implausibly large.
  std::vector<Entry> entries(uint32_t offset) const;

  // The directory under entry, or throw when it is a data entry.
  uint32_t directory(const Entry& entry) const;

  // The bytes of the first language's data under a name directory. Throws PeError when there is none
  // or it lies outside the file.
  std::span<const uint8_t> firstData(uint32_t nameDirectory) const;

 private:
  uint32_t read16(uint32_t offset) const;
  uint32_t read32(uint32_t offset) const;
  uint32_t inside(uint32_t offset, uint32_t count) const;
  std::span<const uint8_t> bytesAt(uint32_t rva, uint32_t count) const;

  std::span<const uint8_t> file_;
  const PeImage& image_;
  uint32_t rootRva_;
  uint32_t size_;
};

// The directory entry with this numeric ID, or null.
const ResourceReader::Entry* findResourceId(const std::vector<ResourceReader::Entry>& list, uint32_t id);

// The bytes of the image's first resource of a type (its first name, in stored order, and that name's
// first language), as the loader takes a program's version resource or manifest; nullopt when the
// image has none. Throws PeError when the directory or the data lies outside the file.
std::optional<std::span<const uint8_t>> firstResource(std::span<const uint8_t> file, const PeImage& image, uint32_t type);

}  // namespace korval
