#include "cli/resource_section.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "base/little_endian.h"
#include "cli/names.h"
#include "cli/version_number.h"

namespace korval {

namespace {

// The numbers the resource format gives to the four kinds of resource the launcher carries.
constexpr uint16_t rtIcon = 3;
constexpr uint16_t rtGroupIcon = 14;
constexpr uint16_t rtVersion = 16;
constexpr uint16_t rtManifest = 24;
// The loader reads the process's manifest from RT_MANIFEST ID 1 (CREATEPROCESS_MANIFEST_RESOURCE_ID).
constexpr uint16_t manifestId = 1;
constexpr uint16_t languageEnglishUs = 0x0409;

constexpr size_t iconHeaderSize = 6;
constexpr size_t iconEntrySize = 16;       // ICONDIRENTRY in the file
constexpr std::array<uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t bitmapInfoHeaderSize = 40;

class Bytes {
 public:
  void put16(uint16_t value) { storeLittleEndian16(grow(2), value); }
  void put32(uint32_t value) { storeLittleEndian32(grow(4), value); }
  void putUnits(std::u16string_view text) {
    for (char16_t unit : text) put16(unit);
  }
  void put(std::span<const uint8_t> bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
  void alignTo(size_t alignment) { data.resize((data.size() + alignment - 1) / alignment * alignment, 0); }
  void patch16(size_t at, uint16_t value) { storeLittleEndian16(data.data() + at, value); }
  size_t size() const { return data.size(); }

  std::vector<uint8_t> data;

 private:
  uint8_t* grow(size_t count) {
    data.resize(data.size() + count);
    return data.data() + data.size() - count;
  }
};

std::u16string utf16(const std::string& text, const char* what) {
  std::optional<std::u16string> units = utf8ToUtf16(text);
  if (!units) throw std::invalid_argument(std::string("the ") + what + " is not valid UTF-8");
  return *units;
}

// "a.b.c.d" as the four 16-bit numbers of the fixed block: all four given, as the caller normalized it.
std::array<uint16_t, 4> versionNumbers(const std::string& text) {
  std::optional<VersionNumber> version = parseVersion(text);
  if (!version || version->given != version->parts.size()) {
    throw std::invalid_argument("the version '" + text + "' is not four numbers a.b.c.d of 0 to 65535");
  }
  return version->parts;
}

// One block of the version resource: wLength, wValueLength, wType, the key, the value, then the
// children. Every child starts on a 32-bit boundary of the resource (so the caller starts the root at
// offset 0); the padding between children belongs to the parent's wLength, the padding after the last
// child to no one, as the system's resource compiler lays it out.
void appendVersionBlock(Bytes& out, std::u16string_view key, uint16_t type, std::span<const uint8_t> value,
                        uint16_t valueLength, const std::function<void(Bytes&)>& children = {}) {
  out.alignTo(4);
  size_t start = out.size();
  out.put16(0);  // wLength, patched below
  out.put16(valueLength);
  out.put16(type);
  out.putUnits(key);
  out.put16(0);
  out.alignTo(4);
  out.put(value);
  if (children) children(out);
  size_t length = out.size() - start;
  if (length > 0xFFFF) {
    // Format limit: wLength is 16 bits, and a wrapped length makes readers cut the block short.
    throw std::invalid_argument("the version texts are too long for the version resource (" +
                                std::to_string(length) + " bytes in one block, at most 65535)");
  }
  out.patch16(start, static_cast<uint16_t>(length));
}

// A String of a StringTable: wValueLength counts UTF-16 units with the terminator (for a binary value
// it would count bytes), and wType 1 marks the value as text.
void appendVersionString(Bytes& out, std::u16string_view key, const std::u16string& text) {
  Bytes value;
  value.putUnits(text);
  value.put16(0);
  appendVersionBlock(out, key, 1, value.data, static_cast<uint16_t>(text.size() + 1));
}

std::vector<uint8_t> versionResource(const VersionFields& fields) {
  std::array<uint16_t, 4> numbers = versionNumbers(fields.version);
  uint32_t versionMs = uint32_t{numbers[0]} << 16 | numbers[1];
  uint32_t versionLs = uint32_t{numbers[2]} << 16 | numbers[3];

  Bytes fixed;  // VS_FIXEDFILEINFO
  fixed.put32(0xFEEF04BD);  // signature
  fixed.put32(0x00010000);  // structure version 1.0
  fixed.put32(versionMs);   // file version
  fixed.put32(versionLs);
  fixed.put32(versionMs);   // product version
  fixed.put32(versionLs);
  fixed.put32(0x3F);        // VS_FFI_FILEFLAGSMASK
  fixed.put32(0);           // no flags: not a debug, pre-release or patched build
  fixed.put32(0x00040004);  // VOS_NT_WINDOWS32
  fixed.put32(1);           // VFT_APP
  fixed.put32(0);           // no subtype
  fixed.put32(0);           // no date: the bytes depend on the inputs only
  fixed.put32(0);

  // The table's order is the one the resource script has always had; readers look keys up by name.
  std::vector<std::pair<std::u16string_view, std::u16string>> strings;
  std::u16string versionText = utf16(fields.version, "version");
  if (!fields.companyName.empty()) strings.emplace_back(u"CompanyName", utf16(fields.companyName, "company name"));
  strings.emplace_back(u"FileDescription", utf16(fields.fileDescription, "file description"));
  strings.emplace_back(u"FileVersion", versionText);
  strings.emplace_back(u"InternalName", utf16(fields.internalName, "internal name"));
  if (!fields.legalCopyright.empty()) {
    strings.emplace_back(u"LegalCopyright", utf16(fields.legalCopyright, "copyright"));
  }
  strings.emplace_back(u"OriginalFilename", utf16(fields.originalFilename, "original file name"));
  strings.emplace_back(u"ProductName", utf16(fields.productName, "product name"));
  strings.emplace_back(u"ProductVersion", fields.productVersion.empty() ? versionText
                                                                       : utf16(fields.productVersion, "product version"));

  // Translation: US English (0x0409) in the UTF-16 code page (1200), matching the table's name
  // "040904B0", which is the same pair in hexadecimal.
  const std::array<uint8_t, 4> translation = {0x09, 0x04, 0xB0, 0x04};

  Bytes out;
  appendVersionBlock(out, u"VS_VERSION_INFO", 0, fixed.data, static_cast<uint16_t>(fixed.size()), [&](Bytes& root) {
    appendVersionBlock(root, u"StringFileInfo", 1, {}, 0, [&](Bytes& info) {
      appendVersionBlock(info, u"040904B0", 1, {}, 0, [&](Bytes& table) {
        for (const auto& [key, text] : strings) appendVersionString(table, key, text);
      });
    });
    appendVersionBlock(root, u"VarFileInfo", 1, {}, 0, [&](Bytes& info) {
      appendVersionBlock(info, u"Translation", 0, translation, static_cast<uint16_t>(translation.size()));
    });
  });
  return out.data;
}

struct IconImage {
  std::span<const uint8_t> entry;  // the 16-byte ICONDIRENTRY
  std::span<const uint8_t> bytes;  // the image it points to
};

// Reads the icon file's directory; throws IconError for anything checkIconFile refuses.
std::vector<IconImage> readIconFile(std::span<const uint8_t> ico) {
  if (ico.size() < iconHeaderSize) {
    throw IconError("not an icon file: " + std::to_string(ico.size()) + " bytes, shorter than the icon header");
  }
  uint16_t reserved = loadLittleEndian16(ico.data());
  uint16_t type = loadLittleEndian16(ico.data() + 2);
  uint16_t count = loadLittleEndian16(ico.data() + 4);
  if (reserved != 0 || type != 1) {
    throw IconError(type == 2 && reserved == 0 ? "a cursor file, not an icon file"
                                               : "not an icon file (its header is not that of an .ico)");
  }
  if (count == 0) throw IconError("the icon file holds no images");
  if (ico.size() < iconHeaderSize + iconEntrySize * count) {
    throw IconError("the icon file is cut short: its directory lists " + std::to_string(count) +
                    " images but ends inside the list");
  }
  std::vector<IconImage> images;
  for (size_t i = 0; i < count; ++i) {
    std::span<const uint8_t> entry = ico.subspan(iconHeaderSize + iconEntrySize * i, iconEntrySize);
    uint64_t size = loadLittleEndian32(entry.data() + 8);
    uint64_t offset = loadLittleEndian32(entry.data() + 12);
    std::string which = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
    if (size == 0) throw IconError(which + " is empty");
    if (offset >= ico.size()) {
      throw IconError(which + " starts at byte " + std::to_string(offset) + ", outside the file (" +
                      std::to_string(ico.size()) + " bytes)");
    }
    if (offset + size > ico.size()) {
      throw IconError(which + " is cut short: it needs " + std::to_string(size) + " bytes from byte " +
                      std::to_string(offset) + ", the file ends after " + std::to_string(ico.size() - offset));
    }
    std::span<const uint8_t> bytes = ico.subspan(offset, size);
    // The system draws an icon image from a PNG file or from a DIB that starts with a
    // BITMAPINFOHEADER (or one of its longer successors); anything else shows as a blank icon.
    bool png = bytes.size() >= pngSignature.size() && std::equal(pngSignature.begin(), pngSignature.end(), bytes.begin());
    bool dib = bytes.size() >= bitmapInfoHeaderSize && loadLittleEndian32(bytes.data()) >= bitmapInfoHeaderSize &&
               loadLittleEndian32(bytes.data()) <= bytes.size();
    if (!png && !dib) throw IconError(which + " is neither a PNG nor a bitmap image");
    images.push_back({entry, bytes});
  }
  return images;
}

// GRPICONDIR: the file's header, then per image its ICONDIRENTRY with the 32-bit file offset replaced
// by the 16-bit ID of the RT_ICON resource that holds the image. A width or height byte of 0 stands
// for 256 pixels in both places and is kept as it is.
std::vector<uint8_t> iconGroup(std::span<const uint8_t> ico, const std::vector<IconImage>& images) {
  Bytes out;
  out.put(ico.first(iconHeaderSize));
  for (size_t i = 0; i < images.size(); ++i) {
    const uint8_t* entry = images[i].entry.data();
    uint8_t colors = entry[2];
    uint16_t planes = loadLittleEndian16(entry + 4);
    uint16_t bits = loadLittleEndian16(entry + 6);
    // Older icon files leave planes and bit count 0 and give only the colour count. The system picks
    // the image to draw by the group entry's bit count, so fill them in as the resource compilers do:
    // one plane, and the fewest bits that index that many colours.
    if (planes == 0) planes = 1;
    if (bits == 0) {
      while (bits < 8 && (1u << bits) < colors) ++bits;
    }
    out.put(images[i].entry.first(4));  // width, height, colour count, reserved
    out.put16(planes);
    out.put16(bits);
    out.put(images[i].entry.subspan(8, 4));  // bytes in the image
    out.put16(static_cast<uint16_t>(i + 1));
  }
  return out.data;
}

struct Resource {
  uint16_t type;
  uint16_t id;
  std::span<const uint8_t> bytes;
};

constexpr size_t directorySize = 16;   // IMAGE_RESOURCE_DIRECTORY
constexpr size_t entrySize = 8;        // IMAGE_RESOURCE_DIRECTORY_ENTRY
constexpr size_t dataEntrySize = 16;   // IMAGE_RESOURCE_DATA_ENTRY
constexpr uint32_t subdirectoryFlag = 0x80000000;
// The linkers start every resource's data on 8 bytes; the loader needs 4 for the version resource,
// whose blocks it reads as 32-bit aligned.
constexpr size_t dataAlignment = 8;

void putDirectory(Bytes& out, size_t idEntries) {
  out.put32(0);  // characteristics
  out.put32(0);  // no time stamp: the bytes depend on the inputs only
  out.put16(0);  // version
  out.put16(0);
  out.put16(0);  // named entries: the launcher's resources all have numeric IDs
  out.put16(static_cast<uint16_t>(idEntries));
}

// The three-level tree (type, ID, language), every table of one level before the next level's, then
// the data entries, then the data. resources is sorted by type and ID, as the loader's binary search
// over each table needs.
std::vector<uint8_t> resourceSection(const std::vector<Resource>& resources, uint32_t sectionRva) {
  std::vector<uint16_t> types;
  for (const Resource& resource : resources) {
    if (types.empty() || types.back() != resource.type) types.push_back(resource.type);
  }
  auto idsOf = [&](uint16_t type) {
    return static_cast<size_t>(std::count_if(resources.begin(), resources.end(), [&](const Resource& r) { return r.type == type; }));
  };

  size_t typeTables = directorySize + entrySize * types.size();
  size_t idTables = 0;
  for (uint16_t type : types) idTables += directorySize + entrySize * idsOf(type);
  size_t languageTables = (directorySize + entrySize) * resources.size();
  size_t dataEntries = typeTables + idTables + languageTables;
  uint64_t dataStart = dataEntries + dataEntrySize * resources.size();

  std::vector<uint64_t> dataOffsets;
  uint64_t end = dataStart;
  for (const Resource& resource : resources) {
    end = (end + dataAlignment - 1) / dataAlignment * dataAlignment;
    dataOffsets.push_back(end);
    end += resource.bytes.size();
  }
  if (end > std::numeric_limits<uint32_t>::max() - uint64_t{sectionRva}) {
    throw IconError("the icon's images are too large for the launcher's resource section");
  }

  Bytes out;
  putDirectory(out, types.size());
  size_t idTable = typeTables;
  for (uint16_t type : types) {
    out.put32(type);
    out.put32(subdirectoryFlag | static_cast<uint32_t>(idTable));
    idTable += directorySize + entrySize * idsOf(type);
  }
  size_t index = 0;
  for (uint16_t type : types) {
    putDirectory(out, idsOf(type));
    for (; index < resources.size() && resources[index].type == type; ++index) {
      out.put32(resources[index].id);
      out.put32(subdirectoryFlag | static_cast<uint32_t>(typeTables + idTables + (directorySize + entrySize) * index));
    }
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    putDirectory(out, 1);
    out.put32(languageEnglishUs);
    out.put32(static_cast<uint32_t>(dataEntries + dataEntrySize * i));
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    // Unlike every offset in the tree above, a data entry's address is an RVA, not an offset into
    // the section: the section's place in the image is part of its bytes.
    out.put32(static_cast<uint32_t>(sectionRva + dataOffsets[i]));
    out.put32(static_cast<uint32_t>(resources[i].bytes.size()));
    out.put32(0);  // code page: none, as the linkers write it
    out.put32(0);
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    out.alignTo(dataAlignment);
    out.put(resources[i].bytes);
  }
  return out.data;
}

}  // namespace

std::optional<std::string> versionTextProblem(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return "may not hold quotes, backslashes or control characters";
  }
  std::optional<std::u16string> units = utf8ToUtf16(text);
  if (!units) return "is not valid UTF-8";
  if (units->size() > maxVersionTextUnits) {
    return "is too long for the version resource (" + std::to_string(units->size()) + " UTF-16 units, at most " +
           std::to_string(maxVersionTextUnits) + ")";
  }
  return std::nullopt;
}

void checkIconFile(std::span<const uint8_t> ico) { readIconFile(ico); }

std::vector<uint8_t> buildResourceSection(const VersionFields& version, std::span<const uint8_t> ico,
                                          std::string_view manifest, uint32_t sectionRva) {
  std::vector<IconImage> images = readIconFile(ico);
  std::vector<uint8_t> group = iconGroup(ico, images);
  std::vector<uint8_t> versionInfo = versionResource(version);

  std::vector<Resource> resources;
  for (size_t i = 0; i < images.size(); ++i) {
    resources.push_back({rtIcon, static_cast<uint16_t>(i + 1), images[i].bytes});
  }
  resources.push_back({rtGroupIcon, 1, group});
  resources.push_back({rtVersion, 1, versionInfo});
  resources.push_back({rtManifest, manifestId,
                       std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size())});
  return resourceSection(resources, sectionRva);
}

}  // namespace korval
