#include "cli/version_resource_reader.h"

#include "base/little_endian.h"
#include "cli/names.h"
#include "cli/pe_image.h"
#include "cli/resource_reader.h"

namespace korval {

namespace {

constexpr uint32_t fixedFileInfoSignature = 0xFEEF04BD;
constexpr size_t fixedFileInfoSize = 52;

// One block of the resource: wLength, wValueLength, wType, the key, padding to 32 bits, the value,
// padding, the children. Offsets are from the resource's start, which the loader keeps 32-bit aligned.
struct VersionBlock {
  std::u16string key;
  size_t valueBegin;  // the value, up to childrenBegin
  size_t valueLength; // wValueLength as stored: bytes for a binary value, units (or bytes) for text
  size_t childrenBegin;
  size_t end;
};

size_t alignTo4(size_t offset) {
  return (offset + 3) & ~size_t{3};
}

// The block at offset, inside limit. Throws PeError for a length that leaves its parent, or one too
// short for its own header (which would never move on to the next block).
VersionBlock readBlock(std::span<const uint8_t> data, size_t offset, size_t limit, bool text) {
  if (offset + 6 > limit) throw PeError("version resource cut short");
  size_t length = loadLittleEndian16(&data[offset]);
  if (length < 6 || offset + length > limit) throw PeError("version resource block of a wrong length");
  VersionBlock block;
  block.end = offset + length;
  block.valueLength = loadLittleEndian16(&data[offset + 2]);
  size_t at = offset + 6;
  for (; at + 2 <= block.end; at += 2) {
    char16_t unit = static_cast<char16_t>(loadLittleEndian16(&data[at]));
    if (unit == 0) break;
    block.key.push_back(unit);
  }
  block.valueBegin = std::min(alignTo4(at + 2), block.end);
  // A text's length is counted in units by some writers and in bytes by others: the children of a
  // String are none, so its value runs to the block's end and stops at its terminator.
  block.childrenBegin = text ? block.end : std::min(alignTo4(block.valueBegin + block.valueLength), block.end);
  return block;
}

// The blocks directly inside parent.
template <typename Visit>
void forEachChild(std::span<const uint8_t> data, const VersionBlock& parent, bool text, Visit visit) {
  for (size_t at = parent.childrenBegin; at + 6 <= parent.end;) {
    VersionBlock child = readBlock(data, at, parent.end, text);
    visit(child);
    at = alignTo4(child.end);
  }
}

std::string textValue(std::span<const uint8_t> data, const VersionBlock& block) {
  std::u16string units;
  for (size_t at = block.valueBegin; at + 2 <= block.end; at += 2) {
    char16_t unit = static_cast<char16_t>(loadLittleEndian16(&data[at]));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16ToUtf8Replacing(units);
}

std::string versionText(uint32_t mostSignificant, uint32_t leastSignificant) {
  return std::to_string(mostSignificant >> 16) + "." + std::to_string(mostSignificant & 0xFFFF) + "." +
         std::to_string(leastSignificant >> 16) + "." + std::to_string(leastSignificant & 0xFFFF);
}

// Blanks at either end are the resource compiler's padding as often as the author's.
std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace

std::optional<ProgramVersion> programVersion(std::span<const uint8_t> file) {
  std::optional<std::span<const uint8_t>> data = firstResource(file, parsePeImage(file), rtVersion);
  if (!data) return std::nullopt;
  return readVersionResource(*data);
}

ProgramVersion readVersionResource(std::span<const uint8_t> data) {
  VersionBlock root = readBlock(data, 0, data.size(), false);
  if (root.key != u"VS_VERSION_INFO") throw PeError("the version resource does not start with VS_VERSION_INFO");
  ProgramVersion version;
  if (root.valueLength >= fixedFileInfoSize && root.valueBegin + fixedFileInfoSize <= root.end &&
      loadLittleEndian32(&data[root.valueBegin]) == fixedFileInfoSignature) {
    version.productVersionNumbers =
        versionText(loadLittleEndian32(&data[root.valueBegin + 16]), loadLittleEndian32(&data[root.valueBegin + 20]));
  }
  bool tableRead = false;
  forEachChild(data, root, false, [&](const VersionBlock& info) {
    if (info.key != u"StringFileInfo" || tableRead) return;
    forEachChild(data, info, false, [&](const VersionBlock& table) {
      // The first table: a program with several languages lists its own first.
      if (tableRead) return;
      tableRead = true;
      forEachChild(data, table, true, [&](const VersionBlock& string) {
        version.strings.emplace(utf16ToUtf8Replacing(string.key), trimmed(textValue(data, string)));
      });
    });
  });
  return version;
}

std::vector<std::string> takeProgramVersion(const ProgramVersion& program, const GivenVersionOptions& given,
                                            VersionFields& fields, std::vector<std::string>& warnings) {
  std::vector<std::string> taken;
  auto take = [&](bool isGiven, const char* key, const char* option, std::string& field) {
    if (isGiven) return false;
    auto found = program.strings.find(key);
    if (found == program.strings.end() || found->second.empty()) return false;
    if (std::optional<std::string> problem = versionTextProblem(found->second)) {
      std::string shown = found->second.size() > 60 ? found->second.substr(0, 57) + "..." : found->second;
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
      }
      warnings.push_back(std::string("the entry's ") + key + " '" + shown + "' " + *problem + ": not taken (set it with " +
                         option + ")");
      return false;
    }
    field = found->second;
    taken.push_back(key);
    return true;
  };
  take(given.company, "CompanyName", "--company", fields.companyName);
  bool description = take(given.description, "FileDescription", "--description", fields.fileDescription);
  take(given.copyright, "LegalCopyright", "--copyright", fields.legalCopyright);
  if (take(given.product, "ProductName", "--product", fields.productName) && !given.description && !description) {
    fields.fileDescription = fields.productName;
  }
  if (!given.version && !program.productVersionNumbers.empty()) {
    fields.version = program.productVersionNumbers;
    taken.push_back("version " + program.productVersionNumbers);
  }
  // The text says what the numbers cannot ("1.2.3-beta"): taken only with the program's numbers.
  if (!given.version) take(given.productVersion, "ProductVersion", "--product-version", fields.productVersion);
  return taken;
}

}  // namespace korval
