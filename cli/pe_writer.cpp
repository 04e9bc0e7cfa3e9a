#include "cli/pe_writer.h"

#include <algorithm>

#include "base/little_endian.h"

namespace korval {

namespace {

uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool isPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

struct Placed {
  std::vector<uint8_t> built;   // the content when the section was built for its address
  std::span<const uint8_t> bytes;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
};

// What the image's headers say about its layout, and where its own sections end in the file and in
// memory.
struct ImageLayout {
  uint64_t optional = 0;          // the optional header's file offset
  uint16_t optionalSize = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t directoryCount = 0;
  uint64_t rawEnd = 0;            // the end of the last section's data in the file
  uint64_t firstRaw = 0;          // the start of the first section's data: the headers end before it
  uint64_t virtualEnd = 0;        // the end of the last section in memory, aligned
};

// The image as one that sections can be appended to: PE32+, unsigned, stripped, sound alignments,
// nothing behind its last section. Throws PeError naming the first thing that is not so.
ImageLayout readImageLayout(std::span<const uint8_t> image, const PeImage& pe) {
  if (!pe.pe32Plus) throw PeError("not a PE32+ image");
  if (pe.certificateTableSize != 0) throw PeError("the image is signed (it has a certificate table)");
  ImageLayout layout;
  layout.optional = pe.optionalHeaderOffset;
  layout.optionalSize = loadLittleEndian16(&image[pe.coffHeaderOffset + 16]);
  if (layout.optionalSize < peOptionalDirectories) throw PeError("truncated optional header");
  if (loadLittleEndian32(&image[pe.coffHeaderOffset + 8]) != 0 || loadLittleEndian32(&image[pe.coffHeaderOffset + 12]) != 0) {
    throw PeError("the image carries a symbol table (link it stripped)");
  }
  layout.sectionAlignment = pe.sectionAlignment;
  layout.fileAlignment = pe.fileAlignment;
  layout.sizeOfHeaders = pe.sizeOfHeaders;
  if (!isPowerOfTwo(layout.sectionAlignment) || !isPowerOfTwo(layout.fileAlignment) ||
      layout.fileAlignment > layout.sectionAlignment) {
    throw PeError("implausible section or file alignment");
  }
  layout.directoryCount = loadLittleEndian32(&image[layout.optional + peOptionalDirectoryCount]);

  layout.rawEnd = layout.sizeOfHeaders;
  layout.firstRaw = image.size();
  layout.virtualEnd = alignUp(layout.sizeOfHeaders, layout.sectionAlignment);
  for (const PeSection& section : pe.sections) {
    if (section.rawSize != 0) {
      layout.rawEnd = std::max<uint64_t>(layout.rawEnd, uint64_t{section.rawOffset} + section.rawSize);
      layout.firstRaw = std::min<uint64_t>(layout.firstRaw, section.rawOffset);
    }
    uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    layout.virtualEnd =
        std::max<uint64_t>(layout.virtualEnd, alignUp(uint64_t{section.virtualAddress} + span, layout.sectionAlignment));
  }
  if (layout.rawEnd > image.size()) throw PeError("a section does not fit in the file");
  if (layout.rawEnd < image.size()) throw PeError("the image holds data after its last section");
  return layout;
}

// That the new sections fit the image: room for their headers, new names, free data directories,
// file alignments the image can take. Throws PeError.
void checkNewSections(std::span<const uint8_t> image, const PeImage& pe, const ImageLayout& layout,
                      const std::vector<NewSection>& sections) {
  uint64_t tableEnd = pe.sectionTableOffset + 40ull * (pe.sections.size() + sections.size());
  if (tableEnd > std::min<uint64_t>(layout.sizeOfHeaders, layout.firstRaw)) {
    throw PeError("no room in the headers for " + std::to_string(sections.size()) + " more section headers");
  }
  for (const NewSection& section : sections) {
    if (section.name.empty() || section.name.size() > 8) throw PeError("bad section name '" + section.name + "'");
    for (const PeSection& existing : pe.sections) {
      if (existing.name == section.name) throw PeError("the image already has a " + section.name + " section");
    }
    if (section.dataDirectory >= 0) {
      uint64_t entry = layout.optional + peOptionalDirectories + 8ull * section.dataDirectory;
      if (static_cast<uint32_t>(section.dataDirectory) >= layout.directoryCount ||
          entry + 8 > layout.optional + layout.optionalSize) {
        throw PeError("the image has no data directory " + std::to_string(section.dataDirectory));
      }
      if (loadLittleEndian32(&image[entry]) != 0) {
        throw PeError(section.dataDirectory == peDirectoryResources ? "the image already has resources"
                                                                   : "the image already has data directory " +
                                                                         std::to_string(section.dataDirectory));
      }
    }
    if (section.fileAlignment != 0 &&
        (!isPowerOfTwo(section.fileAlignment) || section.fileAlignment < layout.fileAlignment)) {
      throw PeError("bad file alignment for " + section.name);
    }
  }
}

// The new sections laid out behind the old ones, built where they are built for their address. A
// section that asks for a coarser alignment in the file pushes its start forward; the new section
// before it grows over the gap in the file and in memory alike, so that its raw size stays within its
// virtual size and no byte is outside a section. Sets sizeOfImage and the file's new length.
std::vector<Placed> placeNewSections(const ImageLayout& layout, const std::vector<NewSection>& sections,
                                     uint64_t& sizeOfImage, uint64_t& fileLength) {
  std::vector<Placed> placed(sections.size());
  uint64_t raw = alignUp(layout.rawEnd, layout.fileAlignment);
  uint64_t virtualAddress = layout.virtualEnd;
  for (size_t i = 0; i < sections.size(); ++i) {
    const NewSection& section = sections[i];
    uint64_t start = alignUp(raw, section.fileAlignment != 0 ? section.fileAlignment : layout.fileAlignment);
    if (start != raw) {
      if (i == 0) {
        throw PeError("the first new section cannot start on a coarser alignment than the image's own");
      }
      Placed& before = placed[i - 1];
      before.rawSize += static_cast<uint32_t>(start - raw);
      before.virtualSize = before.rawSize;
      virtualAddress = alignUp(uint64_t{before.virtualAddress} + before.virtualSize, layout.sectionAlignment);
      raw = start;
    }
    if (virtualAddress > maxImageBytes) throw PeError("the launcher would exceed 2 GiB");
    Placed& out = placed[i];
    out.virtualAddress = static_cast<uint32_t>(virtualAddress);
    if (section.build) {
      out.built = section.build(out.virtualAddress);
      out.bytes = out.built;
    } else {
      out.bytes = section.content;
    }
    uint64_t rawSize = alignUp(out.bytes.size(), layout.fileAlignment);
    if (raw + rawSize > maxImageBytes || virtualAddress + out.bytes.size() > maxImageBytes) {
      throw PeError("the launcher would exceed 2 GiB");
    }
    out.rawOffset = static_cast<uint32_t>(raw);
    out.rawSize = static_cast<uint32_t>(rawSize);
    out.virtualSize = static_cast<uint32_t>(out.bytes.size());
    raw += rawSize;
    virtualAddress = alignUp(virtualAddress + std::max<uint64_t>(out.virtualSize, 1), layout.sectionAlignment);
  }
  if (virtualAddress > maxImageBytes || raw > maxImageBytes) throw PeError("the launcher would exceed 2 GiB");
  sizeOfImage = virtualAddress;
  fileLength = raw;
  return placed;
}

// The image with the placed sections' data, their headers and every header field they touch.
std::vector<uint8_t> writeImage(std::span<const uint8_t> image, const PeImage& pe, const ImageLayout& layout,
                                const std::vector<NewSection>& sections, const std::vector<Placed>& placed,
                                uint64_t sizeOfImage, uint64_t fileLength, uint16_t subsystem) {
  const uint64_t optional = layout.optional;
  std::vector<uint8_t> file(image.begin(), image.end());
  file.resize(fileLength, 0);
  uint32_t initializedData = loadLittleEndian32(&file[optional + peOptionalSizeOfInitializedData]);
  for (size_t i = 0; i < sections.size(); ++i) {
    const Placed& out = placed[i];
    std::copy(out.bytes.begin(), out.bytes.end(), file.begin() + out.rawOffset);
    uint8_t* header = &file[pe.sectionTableOffset + 40 * (pe.sections.size() + i)];
    std::fill(header, header + 40, 0);
    std::copy(sections[i].name.begin(), sections[i].name.end(), header);
    storeLittleEndian32(header + 8, out.virtualSize);
    storeLittleEndian32(header + 12, out.virtualAddress);
    storeLittleEndian32(header + 16, out.rawSize);
    storeLittleEndian32(header + 20, out.rawSize != 0 ? out.rawOffset : 0);
    storeLittleEndian32(header + 36, sections[i].characteristics);
    initializedData += out.rawSize;
    if (sections[i].dataDirectory >= 0) {
      uint8_t* directory = &file[optional + peOptionalDirectories + 8 * sections[i].dataDirectory];
      storeLittleEndian32(directory, out.virtualAddress);
      storeLittleEndian32(directory + 4, out.virtualSize);
    }
  }
  storeLittleEndian16(&file[pe.coffHeaderOffset + 2], static_cast<uint16_t>(pe.sections.size() + sections.size()));
  storeLittleEndian32(&file[optional + peOptionalSizeOfInitializedData], initializedData);
  storeLittleEndian32(&file[optional + peOptionalSizeOfImage], static_cast<uint32_t>(sizeOfImage));
  if (subsystem != 0) storeLittleEndian16(&file[optional + peOptionalSubsystem], subsystem);
  storeLittleEndian32(&file[optional + peOptionalCheckSum], peChecksum(file, pe));
  return file;
}

}  // namespace

std::vector<uint8_t> appendSections(std::span<const uint8_t> image, const std::vector<NewSection>& sections,
                                    uint16_t subsystem) {
  PeImage pe = parsePeImage(image);
  ImageLayout layout = readImageLayout(image, pe);
  checkNewSections(image, pe, layout, sections);
  uint64_t sizeOfImage = 0, fileLength = 0;
  std::vector<Placed> placed = placeNewSections(layout, sections, sizeOfImage, fileLength);
  return writeImage(image, pe, layout, sections, placed, sizeOfImage, fileLength, subsystem);
}

}  // namespace korval
