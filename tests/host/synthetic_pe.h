// A minimal PE image built in memory: one section at RVA 0x1000, file offset 0x200, which holds an
// export table and, optionally, other bytes; optionally a second one (".rsrc") stored behind it. Enough
// for the tool's PE reading and moving, nothing a loader runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korval::test {

struct SyntheticPe {
  uint16_t machine = 0x8664;
  uint16_t characteristics = 0x2022;  // DLL, executable, large-address aware
  uint16_t magic = 0x20B;             // PE32+
  std::string sectionName = ".edata";
  std::vector<std::string> exports = {"run_code"};
  std::vector<uint8_t> sectionContent;  // placed after the export table when there are no exports
  std::vector<uint8_t> trailingContent;  // a second section's bytes; none when empty
  std::string trailingName = ".rsrc";    // the second section's name, at most 8 bytes
  uint32_t checksum = 0;                 // the optional header's CheckSum field
  int trailingDirectory = -1;            // the data directory the second section fills (2: resources)
  uint32_t entryPoint = 0;               // AddressOfEntryPoint
};

// Where the second section goes in memory: on the page after the first one.
inline uint32_t trailingSectionRva(const SyntheticPe& shape) {
  size_t first = shape.exports.empty() ? shape.sectionContent.size() : 40 + 4 * shape.exports.size();
  for (const std::string& name : shape.exports) first += name.size() + 1;
  return 0x1000 + static_cast<uint32_t>((first + 0xFFF) & ~size_t{0xFFF});
}

inline std::vector<uint8_t> buildPe(const SyntheticPe& shape) {
  std::vector<uint8_t> image(0x200, 0);
  auto put16 = [&](size_t at, uint16_t v) { image[at] = v & 0xFF; image[at + 1] = v >> 8; };
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) image[at + i] = (v >> (8 * i)) & 0xFF; };
  image[0] = 'M';
  image[1] = 'Z';
  put32(0x3C, 0x40);
  put32(0x40, 0x00004550);
  size_t coff = 0x44;
  put16(coff, shape.machine);
  put16(coff + 2, shape.trailingContent.empty() ? 1 : 2);
  bool plus = shape.magic == 0x20B;
  uint16_t optionalSize = plus ? 240 : 224;
  put16(coff + 16, optionalSize);
  put16(coff + 18, shape.characteristics);
  size_t optional = coff + 20;
  put16(optional, shape.magic);
  size_t directories = optional + (plus ? 112 : 96);
  put32(directories - 4, 16);
  put32(optional + 16, shape.entryPoint);
  put32(optional + 64, shape.checksum);

  // The section's content: export directory, name pointers, names; or the given bytes.
  std::vector<uint8_t> content;
  const uint32_t base = 0x1000;
  if (!shape.exports.empty()) {
    content.resize(40 + 4 * shape.exports.size(), 0);
    auto c32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) content[at + i] = (v >> (8 * i)) & 0xFF; };
    c32(24, static_cast<uint32_t>(shape.exports.size()));
    c32(32, base + 40);
    for (size_t i = 0; i < shape.exports.size(); ++i) {
      c32(40 + 4 * i, base + static_cast<uint32_t>(content.size()));
      content.insert(content.end(), shape.exports[i].begin(), shape.exports[i].end());
      content.push_back(0);
    }
    put32(directories, base);
    put32(directories + 4, static_cast<uint32_t>(content.size()));
  } else {
    content = shape.sectionContent;
  }
  uint32_t rawSize = static_cast<uint32_t>((content.size() + 0x1FF) & ~size_t{0x1FF});
  size_t section = optional + optionalSize;
  for (size_t i = 0; i < shape.sectionName.size() && i < 8; ++i) image[section + i] = shape.sectionName[i];
  put32(section + 8, static_cast<uint32_t>(content.size()));
  put32(section + 12, base);
  put32(section + 16, rawSize);
  put32(section + 20, 0x200);
  content.resize(rawSize, 0);
  image.insert(image.end(), content.begin(), content.end());
  if (!shape.trailingContent.empty()) {
    std::vector<uint8_t> trailing = shape.trailingContent;
    trailing.resize((trailing.size() + 0x1FF) & ~size_t{0x1FF}, 0);
    for (size_t i = 0; i < shape.trailingName.size() && i < 8; ++i) image[section + 40 + i] = shape.trailingName[i];
    put32(section + 40 + 8, static_cast<uint32_t>(shape.trailingContent.size()));
    uint32_t trailingRva = base + ((rawSize + 0xFFF) & ~uint32_t{0xFFF});
    put32(section + 40 + 12, trailingRva);
    put32(section + 40 + 16, static_cast<uint32_t>(trailing.size()));
    put32(section + 40 + 20, static_cast<uint32_t>(image.size()));
    image.insert(image.end(), trailing.begin(), trailing.end());
    if (shape.trailingDirectory >= 0) {
      put32(directories + 8 * shape.trailingDirectory, trailingRva);
      put32(directories + 8 * shape.trailingDirectory + 4, static_cast<uint32_t>(shape.trailingContent.size()));
    }
  }
  return image;
}

// The same with the alignments and sizes a linker writes: sections at 0x1000 in memory and 0x200 in
// the file, headers of 0x200 bytes, the image's size. What the tool's PE writer needs to extend it.
inline std::vector<uint8_t> buildLinkedPe(const SyntheticPe& shape) {
  std::vector<uint8_t> image = buildPe(shape);
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) image[at + i] = (v >> (8 * i)) & 0xFF; };
  auto get32 = [&](size_t at) {
    return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 | uint32_t{image[at + 3]} << 24;
  };
  size_t coff = 0x44;
  size_t optional = coff + 20;
  size_t sections = image[coff + 2];
  size_t table = optional + (image[coff + 16] | image[coff + 17] << 8);
  size_t last = table + 40 * (sections - 1);
  put32(optional + 32, 0x1000);  // SectionAlignment
  put32(optional + 36, 0x200);   // FileAlignment
  put32(optional + 60, 0x200);   // SizeOfHeaders
  put32(optional + 8, 0x400);    // SizeOfInitializedData
  put32(optional + 56, (get32(last + 12) + get32(last + 8) + 0xFFF) & ~0xFFFu);  // SizeOfImage
  return image;
}

}  // namespace korval::test
