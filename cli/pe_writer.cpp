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

}  // namespace

std::vector<uint8_t> appendSections(std::span<const uint8_t> image, const std::vector<NewSection>& sections,
                                    uint16_t subsystem) {
  PeImage pe = parsePeImage(image);
  if (!pe.pe32Plus) throw PeError("not a PE32+ image");
  if (pe.certificateTableSize != 0) throw PeError("the image is signed (it has a certificate table)");
  const uint64_t optional = pe.optionalHeaderOffset;
  const uint16_t optionalSize = loadLittleEndian16(&image[pe.coffHeaderOffset + 16]);
  if (optionalSize < peOptionalDirectories) throw PeError("truncated optional header");
  if (loadLittleEndian32(&image[pe.coffHeaderOffset + 8]) != 0 || loadLittleEndian32(&image[pe.coffHeaderOffset + 12]) != 0) {
    throw PeError("the image carries a symbol table (link it stripped)");
  }
  const uint32_t sectionAlignment = loadLittleEndian32(&image[optional + peOptionalSectionAlignment]);
  const uint32_t fileAlignment = loadLittleEndian32(&image[optional + peOptionalFileAlignment]);
  const uint32_t sizeOfHeaders = loadLittleEndian32(&image[optional + peOptionalSizeOfHeaders]);
  if (!isPowerOfTwo(sectionAlignment) || !isPowerOfTwo(fileAlignment) || fileAlignment > sectionAlignment) {
    throw PeError("implausible section or file alignment");
  }
  const uint32_t directoryCount = loadLittleEndian32(&image[optional + peOptionalDirectoryCount]);

  // Where the image's own sections end, in the file and in memory.
  uint64_t rawEnd = sizeOfHeaders;
  uint64_t firstRaw = image.size();
  uint64_t virtualEnd = alignUp(sizeOfHeaders, sectionAlignment);
  for (const PeSection& section : pe.sections) {
    if (section.rawSize != 0) {
      rawEnd = std::max<uint64_t>(rawEnd, uint64_t{section.rawOffset} + section.rawSize);
      firstRaw = std::min<uint64_t>(firstRaw, section.rawOffset);
    }
    uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    virtualEnd = std::max<uint64_t>(virtualEnd, alignUp(uint64_t{section.virtualAddress} + span, sectionAlignment));
  }
  if (rawEnd > image.size()) throw PeError("a section does not fit in the file");
  if (rawEnd < image.size()) throw PeError("the image holds data after its last section");

  uint64_t tableEnd = pe.sectionTableOffset + 40ull * (pe.sections.size() + sections.size());
  if (tableEnd > std::min<uint64_t>(sizeOfHeaders, firstRaw)) {
    throw PeError("no room in the headers for " + std::to_string(sections.size()) + " more section headers");
  }
  for (const NewSection& section : sections) {
    if (section.name.empty() || section.name.size() > 8) throw PeError("bad section name '" + section.name + "'");
    for (const PeSection& existing : pe.sections) {
      if (existing.name == section.name) throw PeError("the image already has a " + section.name + " section");
    }
    if (section.dataDirectory >= 0) {
      if (static_cast<uint32_t>(section.dataDirectory) >= directoryCount ||
          optional + peOptionalDirectories + 8ull * section.dataDirectory + 8 > optional + optionalSize) {
        throw PeError("the image has no data directory " + std::to_string(section.dataDirectory));
      }
      if (loadLittleEndian32(&image[optional + peOptionalDirectories + 8 * section.dataDirectory]) != 0) {
        throw PeError(section.dataDirectory == peDirectoryResources ? "the image already has resources"
                                                                   : "the image already has data directory " +
                                                                         std::to_string(section.dataDirectory));
      }
    }
    if (section.fileAlignment != 0 && (!isPowerOfTwo(section.fileAlignment) || section.fileAlignment < fileAlignment)) {
      throw PeError("bad file alignment for " + section.name);
    }
  }

  // Lay the new sections out behind the old ones. A section that asks for a coarser alignment in the
  // file pushes its start forward; the new section before it grows over the gap in the file and in
  // memory alike, so that its raw size stays within its virtual size and no byte is outside a section.
  std::vector<Placed> placed(sections.size());
  uint64_t raw = alignUp(rawEnd, fileAlignment);
  uint64_t virtualAddress = virtualEnd;
  for (size_t i = 0; i < sections.size(); ++i) {
    const NewSection& section = sections[i];
    uint64_t start = alignUp(raw, section.fileAlignment != 0 ? section.fileAlignment : fileAlignment);
    if (start != raw) {
      if (i == 0) {
        throw PeError("the first new section cannot start on a coarser alignment than the image's own");
      }
      Placed& before = placed[i - 1];
      before.rawSize += static_cast<uint32_t>(start - raw);
      before.virtualSize = before.rawSize;
      virtualAddress = alignUp(uint64_t{before.virtualAddress} + before.virtualSize, sectionAlignment);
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
    uint64_t rawSize = alignUp(out.bytes.size(), fileAlignment);
    if (raw + rawSize > maxImageBytes || virtualAddress + out.bytes.size() > maxImageBytes) {
      throw PeError("the launcher would exceed 2 GiB");
    }
    out.rawOffset = static_cast<uint32_t>(raw);
    out.rawSize = static_cast<uint32_t>(rawSize);
    out.virtualSize = static_cast<uint32_t>(out.bytes.size());
    raw += rawSize;
    virtualAddress = alignUp(virtualAddress + std::max<uint64_t>(out.virtualSize, 1), sectionAlignment);
  }
  uint64_t sizeOfImage = virtualAddress;
  if (sizeOfImage > maxImageBytes || raw > maxImageBytes) throw PeError("the launcher would exceed 2 GiB");

  std::vector<uint8_t> file(image.begin(), image.end());
  file.resize(raw, 0);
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

}  // namespace korval
