#include "cli/pe_image.h"

#include <algorithm>
#include <cstdio>

#include "base/little_endian.h"

namespace korval {

namespace {

uint16_t read16(std::span<const uint8_t> file, uint64_t offset) {
  if (offset + 2 > file.size()) throw PeError("truncated PE headers");
  return loadLittleEndian16(&file[offset]);
}

uint32_t read32(std::span<const uint8_t> file, uint64_t offset) {
  if (offset + 4 > file.size()) throw PeError("truncated PE headers");
  return loadLittleEndian32(&file[offset]);
}

// The file offset of an address inside the image, through the section that holds it.
uint64_t fileOffsetOf(const PeImage& image, uint32_t rva, std::span<const uint8_t> file,
                      const char* table = "export table") {
  for (const PeSection& section : image.sections) {
    uint64_t span = std::max(section.virtualSize, section.rawSize);
    if (rva >= section.virtualAddress && rva < section.virtualAddress + span) {
      uint64_t offset = static_cast<uint64_t>(section.rawOffset) + (rva - section.virtualAddress);
      if (rva - section.virtualAddress >= section.rawSize || offset >= file.size()) break;
      return offset;
    }
  }
  throw PeError(std::string(table) + " points outside the file");
}

std::string readCString(std::span<const uint8_t> file, uint64_t offset, const char* table = "export table") {
  std::string text;
  for (uint64_t i = offset; i < file.size(); ++i) {
    if (file[i] == 0) return text;
    text += static_cast<char>(file[i]);
    if (text.size() > 4096) break;
  }
  throw PeError(std::string("unterminated name in the ") + table);
}

}  // namespace

bool looksLikePeImage(std::span<const uint8_t> file) {
  return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

PeImage parsePeImage(std::span<const uint8_t> file) {
  if (!looksLikePeImage(file)) throw PeError("not a PE image (no MZ header)");
  uint32_t peOffset = read32(file, 0x3C);
  if (read32(file, peOffset) != 0x00004550) throw PeError("not a PE image (no PE signature)");
  uint64_t coff = static_cast<uint64_t>(peOffset) + 4;
  PeImage image;
  image.coffHeaderOffset = coff;
  image.machine = read16(file, coff);
  uint16_t sectionCount = read16(file, coff + 2);
  uint16_t optionalSize = read16(file, coff + 16);
  image.characteristics = read16(file, coff + 18);
  image.symbolTableOffset = read32(file, coff + 8);
  image.symbolCount = read32(file, coff + 12);
  uint64_t optional = coff + 20;
  image.optionalHeaderOffset = optional;
  if (optionalSize >= 64) {
    image.sectionAlignment = read32(file, optional + 32);
    image.fileAlignment = read32(file, optional + 36);
    image.sizeOfImage = read32(file, optional + 56);
    image.sizeOfHeaders = read32(file, optional + 60);
  }
  if (optionalSize >= 2) {
    uint16_t magic = read16(file, optional);
    image.pe32Plus = magic == 0x20B;
    // The data directories follow the fixed fields: 96 bytes of them in PE32, 112 in PE32+.
    uint64_t directories = optional + (image.pe32Plus ? 112 : 96);
    uint32_t directoryCount = read32(file, directories - 4);
    if (directoryCount >= 1 && directories + 8 <= optional + optionalSize) {
      image.exportTableRva = read32(file, directories);
      image.exportTableSize = read32(file, directories + 4);
    }
    if (directoryCount >= 2 && directories + 16 <= optional + optionalSize) {
      image.importTableRva = read32(file, directories + 8);
    }
    // Entry 4, the certificate table, and entry 6, the debug directory.
    if (directoryCount >= 5 && directories + 40 <= optional + optionalSize) {
      image.certificateTableOffset = read32(file, directories + 32);
      image.certificateTableSize = read32(file, directories + 36);
    }
    if (directoryCount >= 7 && directories + 56 <= optional + optionalSize) {
      image.debugDirectorySize = read32(file, directories + 52);
    }
    if (directoryCount >= 14 && directories + 112 <= optional + optionalSize) {
      image.delayImportTableRva = read32(file, directories + 104);
    }
  }
  uint64_t table = optional + optionalSize;
  image.sectionTableOffset = table;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    uint64_t at = table + 40ull * i;
    if (at + 40 > file.size()) throw PeError("truncated section table");
    PeSection section;
    for (int k = 0; k < 8 && file[at + k] != 0; ++k) section.name += static_cast<char>(file[at + k]);
    section.virtualSize = read32(file, at + 8);
    section.virtualAddress = read32(file, at + 12);
    section.rawSize = read32(file, at + 16);
    section.rawOffset = read32(file, at + 20);
    section.characteristics = read32(file, at + 36);
    image.sections.push_back(section);
  }
  return image;
}

std::vector<std::string> imageLayoutFaults(std::span<const uint8_t> file, const PeImage& image) {
  std::vector<std::string> faults;
  auto pastTheEnd = [&](uint64_t end) { return std::to_string(end - file.size()) + " bytes past the end of the file"; };
  uint64_t tableEnd = image.sectionTableOffset + 40ull * image.sections.size();
  if (image.sizeOfHeaders > file.size()) {
    faults.push_back("the headers (SizeOfHeaders " + std::to_string(image.sizeOfHeaders) + ") end " +
                     pastTheEnd(image.sizeOfHeaders) + ": it is cut short");
  } else if (tableEnd > image.sizeOfHeaders) {
    faults.push_back("the section table ends at " + std::to_string(tableEnd) + ", after the headers' " +
                     std::to_string(image.sizeOfHeaders) + " bytes");
  }
  uint64_t memoryEnd = image.sizeOfHeaders;
  for (const PeSection& section : image.sections) {
    uint64_t end = uint64_t{section.rawOffset} + section.rawSize;
    if (section.rawSize != 0 && end > file.size()) {
      faults.push_back("section " + section.name + " ends " + pastTheEnd(end) + ": it is cut short");
    }
    uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    memoryEnd = std::max<uint64_t>(memoryEnd, uint64_t{section.virtualAddress} + span);
  }
  if (image.sectionAlignment != 0 && (image.sectionAlignment & (image.sectionAlignment - 1)) == 0) {
    uint64_t expected = (memoryEnd + image.sectionAlignment - 1) / image.sectionAlignment * image.sectionAlignment;
    if (image.sizeOfImage != expected) {
      faults.push_back("SizeOfImage is " + std::to_string(image.sizeOfImage) + ", but the sections end at " +
                       std::to_string(expected) + " in memory");
    }
  } else {
    faults.push_back("the section alignment " + std::to_string(image.sectionAlignment) + " is not a power of two");
  }
  if (image.certificateTableSize != 0) {
    uint64_t end = uint64_t{image.certificateTableOffset} + image.certificateTableSize;
    if (end > file.size()) faults.push_back("the certificate table ends " + pastTheEnd(end) + ": it is cut short");
  }
  return faults;
}

uint32_t peChecksum(std::span<const uint8_t> file, const PeImage& image) {
  // CheckSum sits at the same place in PE32 and PE32+ optional headers.
  uint64_t field = image.optionalHeaderOffset + 64;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < file.size(); i += 2) {
    if (i >= field && i < field + 4) continue;
    uint32_t word = file[i];
    if (i + 1 < file.size()) word |= static_cast<uint32_t>(file[i + 1]) << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

std::vector<std::string> exportedNames(std::span<const uint8_t> file, const PeImage& image) {
  std::vector<std::string> names;
  if (image.exportTableRva == 0) return names;
  uint64_t directory = fileOffsetOf(image, image.exportTableRva, file);
  uint32_t nameCount = read32(file, directory + 24);
  uint32_t namesRva = read32(file, directory + 32);
  if (nameCount == 0) return names;
  if (nameCount > 1u << 20) throw PeError("implausible export table");
  uint64_t namePointers = fileOffsetOf(image, namesRva, file);
  // A real table stores each name once, so that all of them together fit in the file. A table that
  // points many times at one long name would otherwise make a file of a few megabytes fill gigabytes.
  uint64_t nameBytes = 0;
  for (uint32_t i = 0; i < nameCount; ++i) {
    uint32_t nameRva = read32(file, namePointers + 4ull * i);
    names.push_back(readCString(file, fileOffsetOf(image, nameRva, file)));
    nameBytes += names.back().size() + 1;
    if (nameBytes > file.size()) throw PeError("implausible export table");
  }
  return names;
}

namespace {

// The DLL names of an import table of either kind: descriptors of stride bytes from the table's address,
// each naming its DLL at nameField, up to one without a name. The table's length in the directory is not
// trusted (linkers differ on it); that descriptor and the file's end bound it, and every name must lie in
// the file. A descriptor without a name but with a nonzero checkField (-1: none) is damage, not the end.
std::vector<std::string> moduleTable(std::span<const uint8_t> file, const PeImage& image, uint32_t tableRva,
                                     uint32_t stride, uint32_t nameField, int checkField, const std::string& table) {
  std::vector<std::string> modules;
  if (tableRva == 0) return modules;
  uint64_t descriptor = fileOffsetOf(image, tableRva, file, table.c_str());
  uint64_t nameBytes = 0;
  for (;; descriptor += stride) {
    if (descriptor + stride > file.size()) throw PeError("the " + table + " runs past the end of the file");
    uint32_t nameRva = read32(file, descriptor + nameField);
    if (nameRva == 0) {
      if (checkField < 0 || read32(file, descriptor + static_cast<uint32_t>(checkField)) == 0) break;
      throw PeError("an import without a module name");
    }
    modules.push_back(readCString(file, fileOffsetOf(image, nameRva, file, table.c_str()), table.c_str()));
    nameBytes += modules.back().size() + 1;
    if (nameBytes > file.size()) throw PeError("implausible " + table);
  }
  return modules;
}

}  // namespace

std::vector<std::string> importedModules(std::span<const uint8_t> file, const PeImage& image) {
  // 20-byte descriptors; the name (offset 12) is what the loader looks for; the closing descriptor is
  // all zeros, its FirstThunk (offset 16) too.
  return moduleTable(file, image, image.importTableRva, 20, 12, 16, "import table");
}

std::vector<std::string> delayLoadedModules(std::span<const uint8_t> file, const PeImage& image) {
  // 32-byte descriptors, the DLL's name the second field. Each field is an address (the attributes'
  // bit 0 is set by every linker since Visual C++ 7; the old form, with virtual addresses, is not read).
  return moduleTable(file, image, image.delayImportTableRva, 32, 4, -1, "delay-load import table");
}

std::string machineName(uint16_t machine) {
  switch (machine) {
    case 0x14C: return "32-bit x86";
    case 0xAA64: return "ARM64";
    case 0x1C4: return "ARM";
    case peMachineAmd64: return "x86-64";
    default: {
      char text[32];
      snprintf(text, sizeof text, "machine 0x%04X", machine);
      return text;
    }
  }
}

std::optional<std::string> checkEntryLibrary(std::span<const uint8_t> file) {
  try {
    PeImage image = parsePeImage(file);
    if (image.machine != peMachineAmd64 || !image.pe32Plus) return "not an x86-64 image";
    if ((image.characteristics & peCharacteristicDll) == 0) return "not a DLL";
    std::vector<std::string> names = exportedNames(file, image);
    if (std::find(names.begin(), names.end(), "run_code") != names.end()) return std::nullopt;
    // A C++ compiler's name for a global run_code: the Itanium form (mingw-w64, "_Z8run_code" and
    // the parameter types) or MSVC's ("?run_code@@" and the signature). The loader looks up the plain
    // name only.
    for (const std::string& name : names) {
      if (name.starts_with("_Z8run_code") || name.starts_with("?run_code@@")) {
        return "the DLL does not export run_code, only the C++ name '" + name +
               "' for it: declare it extern \"C\" (or include <korval/onefile_entry.h>)";
      }
    }
    return "the DLL does not export run_code";
  } catch (const PeError& error) {
    return error.what();
  }
}

}  // namespace korval
