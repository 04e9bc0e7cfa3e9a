/*
 * Reads a PE image's resource tree straight from the file bytes. open finds the resource data
 * directory's RVA and size; entries, directory and firstData then walk the tree by offsets
 * measured from its root. Every tree read goes through inside, which bounds the offset by the
 * directory's size, and then through bytesAt, which maps an RVA to file bytes through the section
 * table. firstResource chains these steps: the root type table, the type's name table, and the
 * first name's first language and its data.
 */
#include "cli/resource_reader.h"

#include "base/little_endian.h"

namespace korval {

namespace {

// A resource tree is three levels deep (type, name, language); a real one has a few hundred entries.
constexpr uint32_t maxEntries = 1u << 16;

}  // namespace

std::optional<ResourceReader> ResourceReader::open(std::span<const uint8_t> file, const PeImage& image) {
  // The data directories follow the optional header's fixed fields, and the resource entry sits 16
  // bytes into them. For a PE32+ header at 0x98 the array starts at 0x108, so the RVA is read at
  // 0x118 and the size at 0x11C.
  uint64_t directories = image.optionalHeaderOffset + (image.pe32Plus ? 112 : 96);
  if (directories + 24 > file.size()) return std::nullopt;
  uint32_t rootRva = loadLittleEndian32(&file[directories + 16]);
  uint32_t rootSize = loadLittleEndian32(&file[directories + 20]);
  if (rootRva == 0 || rootSize == 0) return std::nullopt;
  return ResourceReader(file, image, rootRva, rootSize);
}

std::vector<ResourceReader::Entry> ResourceReader::entries(uint32_t offset) const {
  uint32_t named = read16(offset + 12), ids = read16(offset + 14);
  // Both counts are 16-bit, so their sum can reach 131070. The cap refuses anything above 65536
  // before the loop reads entries.
  if (named + ids > maxEntries) throw PeError("implausible resource directory");
  std::vector<Entry> list;
  for (uint32_t i = 0; i < named + ids; ++i) {
    // Entries follow the 16-byte directory header at 8 bytes each. The high bit of the first word
    // marks a named entry, and the remaining bits are kept as id.
    uint32_t at = offset + 16 + 8 * i;
    uint32_t name = read32(at);
    list.push_back({(name & subdirectoryFlag) != 0, name & ~subdirectoryFlag, read32(at + 4)});
  }
  return list;
}

uint32_t ResourceReader::directory(const Entry& entry) const {
  if ((entry.target & subdirectoryFlag) == 0) throw PeError("resource directory entry without a directory");
  return entry.target & ~subdirectoryFlag;
}

std::span<const uint8_t> ResourceReader::firstData(uint32_t nameDirectory) const {
  std::vector<Entry> languages = entries(nameDirectory);
  if (languages.empty()) throw PeError("resource without data");
  if (languages[0].target & subdirectoryFlag) throw PeError("resource language entry is a directory");
  // A data entry holds the data's RVA, then its size. Both are read within the tree's bounds,
  // while the data itself is located through the sections.
  uint32_t dataRva = read32(languages[0].target), dataSize = read32(languages[0].target + 4);
  return bytesAt(dataRva, dataSize);
}

uint32_t ResourceReader::read16(uint32_t offset) const {
  return loadLittleEndian16(bytesAt(rootRva_ + inside(offset, 2), 2).data());
}

uint32_t ResourceReader::read32(uint32_t offset) const {
  return loadLittleEndian32(bytesAt(rootRva_ + inside(offset, 4), 4).data());
}

uint32_t ResourceReader::inside(uint32_t offset, uint32_t count) const {
  // The sum is taken in 64 bits so that an offset near 2^32 cannot wrap past the check.
  if (uint64_t{offset} + count > size_) throw PeError("resource directory points outside itself");
  return offset;
}

std::span<const uint8_t> ResourceReader::bytesAt(uint32_t rva, uint32_t count) const {
  for (const PeSection& section : image_.sections) {
    uint64_t begin = section.virtualAddress, stored = section.rawSize;
    // Only a section's stored bytes count, so data in the zero-filled tail past rawSize throws.
    // Example: VA 0x3000, raw offset 0x1400, raw size 0x800; rva 0x3010 with count 4 maps to file
    // offset 0x1410.
    if (rva < begin || uint64_t{rva} + count > begin + stored) continue;
    uint64_t offset = uint64_t{section.rawOffset} + (rva - begin);
    // A section whose raw range runs past the end of the file ends the search, which leads to the
    // throw below.
    if (offset + count > file_.size()) break;
    return file_.subspan(offset, count);
  }
  throw PeError("resource data outside the file");
}

const ResourceReader::Entry* findResourceId(const std::vector<ResourceReader::Entry>& list, uint32_t id) {
  for (const ResourceReader::Entry& entry : list) {
    // Named entries are skipped even when their string offset equals id.
    if (!entry.named && entry.id == id) return &entry;
  }
  return nullptr;
}

std::optional<std::span<const uint8_t>> firstResource(std::span<const uint8_t> file, const PeImage& image,
                                                     uint32_t type) {
  std::optional<ResourceReader> reader = ResourceReader::open(file, image);
  if (!reader) return std::nullopt;
  std::vector<ResourceReader::Entry> types = reader->entries(0);
  const ResourceReader::Entry* found = findResourceId(types, type);
  // A missing type or an empty name table gives nullopt, while a malformed tree still throws from
  // the reader's calls.
  if (found == nullptr) return std::nullopt;
  std::vector<ResourceReader::Entry> names = reader->entries(reader->directory(*found));
  if (names.empty()) return std::nullopt;
  return reader->firstData(reader->directory(names[0]));
}

}  // namespace korval
