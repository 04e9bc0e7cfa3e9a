#include "cli/program_icon.h"

#include "base/little_endian.h"
#include "cli/pe_image.h"

namespace korval {

namespace {

constexpr uint32_t rtIcon = 3;
constexpr uint32_t rtGroupIcon = 14;
constexpr uint32_t subdirectoryFlag = 0x80000000u;
// A resource tree is three levels deep (type, name, language); a real one has a few hundred entries.
constexpr uint32_t maxEntries = 1u << 16;

class ResourceReader {
 public:
  ResourceReader(std::span<const uint8_t> file, const PeImage& image, uint32_t rootRva, uint32_t size)
      : file_(file), image_(image), rootRva_(rootRva), size_(size) {}

  // The entries of the directory at offset (from the root): (name or ID, target), in stored order.
  struct Entry {
    bool named;
    uint32_t id;
    uint32_t target;  // with subdirectoryFlag: a directory's offset, else a data entry's
  };
  std::vector<Entry> entries(uint32_t offset) const {
    uint32_t named = read16(offset + 12), ids = read16(offset + 14);
    if (named + ids > maxEntries) throw PeError("implausible resource directory");
    std::vector<Entry> list;
    for (uint32_t i = 0; i < named + ids; ++i) {
      uint32_t at = offset + 16 + 8 * i;
      uint32_t name = read32(at);
      list.push_back({(name & subdirectoryFlag) != 0, name & ~subdirectoryFlag, read32(at + 4)});
    }
    return list;
  }

  // The directory under entry, or throw when it is a data entry.
  uint32_t directory(const Entry& entry) const {
    if ((entry.target & subdirectoryFlag) == 0) throw PeError("resource directory entry without a directory");
    return entry.target & ~subdirectoryFlag;
  }

  // The bytes of the first language's data under a name directory.
  std::span<const uint8_t> firstData(uint32_t nameDirectory) const {
    std::vector<Entry> languages = entries(nameDirectory);
    if (languages.empty()) throw PeError("resource without data");
    if (languages[0].target & subdirectoryFlag) throw PeError("resource language entry is a directory");
    uint32_t dataRva = read32(languages[0].target), dataSize = read32(languages[0].target + 4);
    return bytesAt(dataRva, dataSize);
  }

 private:
  uint32_t read16(uint32_t offset) const { return loadLittleEndian16(bytesAt(rootRva_ + inside(offset, 2), 2).data()); }
  uint32_t read32(uint32_t offset) const { return loadLittleEndian32(bytesAt(rootRva_ + inside(offset, 4), 4).data()); }
  uint32_t inside(uint32_t offset, uint32_t count) const {
    if (uint64_t{offset} + count > size_) throw PeError("resource directory points outside itself");
    return offset;
  }
  std::span<const uint8_t> bytesAt(uint32_t rva, uint32_t count) const {
    for (const PeSection& section : image_.sections) {
      uint64_t begin = section.virtualAddress, stored = section.rawSize;
      if (rva < begin || uint64_t{rva} + count > begin + stored) continue;
      uint64_t offset = uint64_t{section.rawOffset} + (rva - begin);
      if (offset + count > file_.size()) break;
      return file_.subspan(offset, count);
    }
    throw PeError("resource data outside the file");
  }

  std::span<const uint8_t> file_;
  const PeImage& image_;
  uint32_t rootRva_;
  uint32_t size_;
};

// The directory entry with this type, or null.
const ResourceReader::Entry* findId(const std::vector<ResourceReader::Entry>& list, uint32_t id) {
  for (const ResourceReader::Entry& entry : list) {
    if (!entry.named && entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<uint8_t>> programIcon(std::span<const uint8_t> file) {
  PeImage image = parsePeImage(file);
  uint64_t directories = image.optionalHeaderOffset + (image.pe32Plus ? 112 : 96);
  if (directories + 24 > file.size()) return std::nullopt;
  uint32_t rootRva = loadLittleEndian32(&file[directories + 16]);
  uint32_t rootSize = loadLittleEndian32(&file[directories + 20]);
  if (rootRva == 0 || rootSize == 0) return std::nullopt;
  ResourceReader reader(file, image, rootRva, rootSize);

  std::vector<ResourceReader::Entry> types = reader.entries(0);
  const ResourceReader::Entry* groups = findId(types, rtGroupIcon);
  const ResourceReader::Entry* icons = findId(types, rtIcon);
  if (groups == nullptr || icons == nullptr) return std::nullopt;
  std::vector<ResourceReader::Entry> groupNames = reader.entries(reader.directory(*groups));
  if (groupNames.empty()) return std::nullopt;
  // Stored order is the order Explorer takes: named entries first, then IDs ascending.
  std::span<const uint8_t> group = reader.firstData(reader.directory(groupNames[0]));
  if (group.size() < 6) throw PeError("icon group cut short");
  uint16_t count = loadLittleEndian16(&group[4]);
  if (group.size() < 6 + 14ull * count) throw PeError("icon group cut short");
  std::vector<ResourceReader::Entry> iconNames = reader.entries(reader.directory(*icons));

  std::vector<uint8_t> ico(6 + 16ull * count, 0);
  storeLittleEndian16(&ico[2], 1);
  storeLittleEndian16(&ico[4], count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &group[6 + 14 * i];
    const ResourceReader::Entry* icon = findId(iconNames, loadLittleEndian16(entry + 12));
    if (icon == nullptr) throw PeError("icon group names an icon the program does not have");
    std::span<const uint8_t> bytes = reader.firstData(reader.directory(*icon));
    // The group's entry is the file's entry with the image's ID where the file has its offset.
    uint8_t* out = &ico[6 + 16 * i];
    std::copy(entry, entry + 8, out);
    storeLittleEndian32(out + 8, static_cast<uint32_t>(bytes.size()));
    storeLittleEndian32(out + 12, static_cast<uint32_t>(ico.size()));
    ico.insert(ico.end(), bytes.begin(), bytes.end());
  }
  return ico;
}

}  // namespace korval
