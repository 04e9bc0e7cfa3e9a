#include "cli/program_icon.h"

#include "base/little_endian.h"
#include "cli/pe_image.h"
#include "cli/resource_reader.h"

namespace korval {

std::optional<std::vector<uint8_t>> programIcon(std::span<const uint8_t> file) {
  PeImage image = parsePeImage(file);
  std::optional<ResourceReader> opened = ResourceReader::open(file, image);
  if (!opened) return std::nullopt;
  const ResourceReader& reader = *opened;

  std::vector<ResourceReader::Entry> types = reader.entries(0);
  const ResourceReader::Entry* groups = findResourceId(types, rtGroupIcon);
  const ResourceReader::Entry* icons = findResourceId(types, rtIcon);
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
    const ResourceReader::Entry* icon = findResourceId(iconNames, loadLittleEndian16(entry + 12));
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
