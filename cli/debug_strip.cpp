#include "cli/debug_strip.h"

#include <algorithm>
#include <string>

#include "base/little_endian.h"
#include "cli/pe_image.h"
#include "cli/pe_writer.h"

namespace korval {

namespace {

constexpr uint32_t sectionExecutable = 0x20000000;
constexpr uint32_t sectionWritable = 0x80000000;

uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A section's name as tools show it: a name longer than 8 bytes is stored as "/<decimal offset>" into
// the string table, which follows the symbol table (18 bytes a symbol). "" when it cannot be resolved.
std::string sectionName(std::span<const uint8_t> file, const PeImage& image, const PeSection& section) {
  if (!section.name.starts_with("/")) return section.name;
  if (image.symbolTableOffset == 0) return "";
  uint64_t offset = 0;
  for (char c : section.name.substr(1)) {
    if (c < '0' || c > '9') return "";
    offset = offset * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t strings = uint64_t{image.symbolTableOffset} + 18ull * image.symbolCount;
  std::string name;
  for (uint64_t at = strings + offset; at < file.size() && file[at] != 0 && name.size() < 256; ++at) {
    name += static_cast<char>(file[at]);
  }
  return name;
}

// Whether the loader never uses the section: DWARF debugging information, neither code nor data that
// is written.
bool isDebugSection(std::span<const uint8_t> file, const PeImage& image, const PeSection& section) {
  if ((section.characteristics & (sectionExecutable | sectionWritable)) != 0) return false;
  return sectionName(file, image, section).starts_with(".debug_");
}

// The end of the symbol table and of the string table after it (its first 4 bytes are its length, the
// length field included), or 0 when the file has none or does not hold it whole.
uint64_t symbolTableEnd(std::span<const uint8_t> file, const PeImage& image) {
  if (image.symbolTableOffset == 0) return 0;
  uint64_t strings = uint64_t{image.symbolTableOffset} + 18ull * image.symbolCount;
  if (strings + 4 > file.size()) return 0;
  uint64_t end = strings + loadLittleEndian32(&file[strings]);
  return end <= file.size() ? std::max(end, strings + 4) : 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> withoutDebugSections(std::span<const uint8_t> file) {
  PeImage image;
  try {
    image = parsePeImage(file);
  } catch (const PeError&) {
    return std::nullopt;
  }
  // The headers written below must lie in what is kept: the optional header with its data directories,
  // the whole section table.
  uint64_t headersEnd = image.sectionTableOffset + 40ull * image.sections.size();
  if (!image.pe32Plus || image.certificateTableSize != 0 || image.sectionAlignment == 0 ||
      (image.sectionAlignment & (image.sectionAlignment - 1)) != 0 ||
      image.sectionTableOffset < image.optionalHeaderOffset + peOptionalDirectories + 16 * 8 || headersEnd > file.size()) {
    return std::nullopt;
  }
  // The sections that go are the last ones of the table, every one of them debugging information.
  size_t kept = image.sections.size();
  while (kept > 0 && isDebugSection(file, image, image.sections[kept - 1])) --kept;
  for (size_t i = 0; i < kept; ++i) {
    if (isDebugSection(file, image, image.sections[i])) return std::nullopt;
  }
  uint64_t symbolsEnd = symbolTableEnd(file, image);
  if (kept == image.sections.size() && image.symbolTableOffset == 0) return std::nullopt;
  if (image.symbolTableOffset != 0 && symbolsEnd == 0) return std::nullopt;

  // Where what stays ends, in the file and in memory.
  uint64_t keptRawEnd = image.sizeOfHeaders;
  uint64_t keptMemoryEnd = alignUp(image.sizeOfHeaders, image.sectionAlignment);
  for (size_t i = 0; i < kept; ++i) {
    const PeSection& section = image.sections[i];
    if (section.rawSize != 0) keptRawEnd = std::max<uint64_t>(keptRawEnd, uint64_t{section.rawOffset} + section.rawSize);
    uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    keptMemoryEnd = std::max(keptMemoryEnd, alignUp(uint64_t{section.virtualAddress} + span, image.sectionAlignment));
  }
  if (keptRawEnd > file.size() || keptRawEnd < headersEnd) return std::nullopt;
  // Everything behind that is what goes: the dropped sections' data and the symbol and string tables,
  // with at most alignment padding between them. Other data there (an appended archive, an installer's
  // payload) would be lost, so such a file stays whole.
  uint64_t droppedEnd = keptRawEnd;
  for (size_t i = kept; i < image.sections.size(); ++i) {
    const PeSection& section = image.sections[i];
    if (section.rawSize == 0) continue;
    if (section.rawOffset < keptRawEnd) return std::nullopt;
    droppedEnd = std::max<uint64_t>(droppedEnd, uint64_t{section.rawOffset} + section.rawSize);
  }
  if (image.symbolTableOffset != 0) {
    if (image.symbolTableOffset < keptRawEnd) return std::nullopt;
    droppedEnd = std::max(droppedEnd, symbolsEnd);
  }
  uint64_t slack = std::max<uint32_t>(image.fileAlignment, 512);
  if (file.size() > droppedEnd + slack) return std::nullopt;
  // No data directory may point into what goes (the certificate table, a file offset, is absent).
  const uint64_t optional = image.optionalHeaderOffset;
  uint32_t directoryCount = loadLittleEndian32(&file[optional + peOptionalDirectoryCount]);
  for (uint32_t d = 0; d < std::min<uint32_t>(directoryCount, 16); ++d) {
    uint64_t entry = optional + peOptionalDirectories + 8ull * d;
    uint32_t rva = loadLittleEndian32(&file[entry]);
    uint32_t size = loadLittleEndian32(&file[entry + 4]);
    if (size != 0 && uint64_t{rva} + size > keptMemoryEnd) return std::nullopt;
  }

  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<ptrdiff_t>(keptRawEnd));
  for (size_t i = kept; i < image.sections.size(); ++i) {
    uint64_t header = image.sectionTableOffset + 40ull * i;
    std::fill(out.begin() + static_cast<ptrdiff_t>(header), out.begin() + static_cast<ptrdiff_t>(header + 40), 0);
  }
  uint64_t coff = image.coffHeaderOffset;
  storeLittleEndian16(&out[coff + 2], static_cast<uint16_t>(kept));
  storeLittleEndian32(&out[coff + 8], 0);   // PointerToSymbolTable
  storeLittleEndian32(&out[coff + 12], 0);  // NumberOfSymbols
  // SizeOfInitializedData stays as the linker wrote it: ld leaves the debug sections out of it
  // (libstdc++-6.dll's says 1.9 MB beside 22 MB of them), and the loader reads it for nothing.
  storeLittleEndian32(&out[optional + peOptionalSizeOfImage], static_cast<uint32_t>(keptMemoryEnd));
  storeLittleEndian32(&out[optional + peOptionalCheckSum], peChecksum(out, image));
  return out;
}

}  // namespace korval
