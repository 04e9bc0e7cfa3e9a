/*
 * Encodes the launcher's constants record, reads it back from a finished launcher, and assembles
 * that launcher from the prebuilt image. The record is an 8-byte header (the magic and a 32-bit
 * entry count), then for each entry a 32-bit key, a 32-bit count of UTF-16 units, those units and
 * a zero unit, padded to a multiple of four bytes, all little-endian. readLauncherConstants walks
 * the same layout inside the named section, and buildLauncherImage encodes the settings' constants
 * into it before handing three new sections to appendSections.
 */
#include "cli/launcher_image.h"

#include <algorithm>
#include <stdexcept>

#include "base/image_sections.h"
#include "base/little_endian.h"
#include "cli/names.h"
#include "cli/pe_writer.h"

namespace korval {

std::vector<uint8_t> constantsRecord(const std::vector<std::pair<uint32_t, std::string>>& entries) {
  std::vector<uint8_t> record(8, 0);
  std::copy(std::begin(launcherConstantsMagic), std::end(launcherConstantsMagic), record.begin());
  storeLittleEndian32(&record[4], static_cast<uint32_t>(entries.size()));
  for (const auto& [key, text] : entries) {
    std::optional<std::u16string> units = utf8ToUtf16(text);
    if (!units) throw std::invalid_argument("constant text is not UTF-8");
    size_t at = record.size();
    // Header, units and the zero unit: "ab" takes 8 + 2 * 3 = 14 bytes; resize zero-fills, so the
    // terminating unit needs no store.
    record.resize(at + 8 + 2 * (units->size() + 1), 0);
    storeLittleEndian32(&record[at], key);
    storeLittleEndian32(&record[at + 4], static_cast<uint32_t>(units->size()));
    for (size_t i = 0; i < units->size(); ++i) storeLittleEndian16(&record[at + 8 + 2 * i], (*units)[i]);
    // Pads to four bytes: that entry, begun at 8, ends at 22 and the next one begins at 24, the
    // same rounding the reader repeats.
    record.resize((record.size() + 3) & ~size_t{3}, 0);
  }
  return record;
}

LauncherConstants readLauncherConstants(std::span<const uint8_t> file, const PeImage& image) {
  LauncherConstants constants;
  for (const PeSection& section : image.sections) {
    if (section.name != LAUNCHER_CONSTANTS_SECTION_NAME) continue;
    uint64_t size = std::min<uint64_t>(section.virtualSize, section.rawSize);
    if (uint64_t{section.rawOffset} + size > file.size()) return constants;
    std::span<const uint8_t> record = file.subspan(section.rawOffset, size);
    if (size < 8 || !std::equal(std::begin(launcherConstantsMagic), std::end(launcherConstantsMagic), record.begin())) {
      return constants;
    }
    uint32_t count = loadLittleEndian32(&record[4]);
    uint64_t at = 8;
    for (uint32_t i = 0; i < count && at + 8 <= size; ++i) {
      uint32_t key = loadLittleEndian32(&record[at]);
      uint64_t units = loadLittleEndian32(&record[at + 4]);
      uint64_t end = at + 8 + 2 * (units + 1);
      // An entry that runs past the section or lacks its zero unit ends the reading; the entries
      // already read are kept.
      if (end > size || record[end - 2] != 0 || record[end - 1] != 0) break;
      std::u16string text(units, u'\0');
      for (uint64_t k = 0; k < units; ++k) text[k] = loadLittleEndian16(&record[at + 8 + 2 * k]);
      constants[static_cast<LauncherConstant>(key)] = utf16ToUtf8(text).value_or("");
      at = (end + 3) & ~uint64_t{3};
    }
    return constants;
  }
  return constants;
}

std::vector<uint8_t> buildLauncherImage(std::span<const uint8_t> image, std::span<const uint8_t> block,
                                        const LauncherSettings& settings) {
  checkIconFile(settings.icon);
  LauncherConstants all = settings.constants;
  // Set after the copy, so these two win over the same keys given in settings.constants.
  all[launcherConstantProductName] = settings.version.productName;
  all[launcherConstantVersionText] = settings.version.version;
  std::vector<uint8_t> constants = constantsRecord({all.begin(), all.end()});
  std::vector<NewSection> sections(3);
  sections[0].name = LAUNCHER_CONSTANTS_SECTION_NAME;
  sections[0].content = constants;
  sections[1].name = PAYLOAD_SECTION_NAME;
  sections[1].content = block;
  sections[1].fileAlignment = payloadFileAlignment;
  sections[2].name = ".rsrc";
  sections[2].dataDirectory = peDirectoryResources;
  sections[2].build = [&settings](uint32_t virtualAddress) {
    return buildResourceSection(settings.version, settings.icon, settings.manifest, virtualAddress);
  };
  return appendSections(image, sections, settings.subsystem);
}

}  // namespace korval
