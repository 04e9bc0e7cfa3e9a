// The launcher's .rsrc section as the tool writes it, held against two readers that share nothing
// with the writer: windres, which compiles the same resources from a script (the version resource,
// the icon group and the icons must come out byte for byte as it lays them out), and pefile, which
// reads the section inside an image as a Windows tool would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/little_endian.h"
#include "cli/resource_section.h"
#include "synthetic_pe.h"
#include "test_blocks.h"

using namespace korval;
using namespace korval::test;
namespace fs = std::filesystem;

namespace {

const fs::path fixtures = KORVAL_HOST_FIXTURES;
const fs::path sourceRoot = KORVAL_SOURCE_ROOT;

using ResourceKey = std::tuple<uint16_t, uint16_t, uint16_t>;  // type, ID, language

// The section's resources by type, ID and language. Walks the tree as the loader does and fails the
// test on what the loader would trip over: named entries, IDs out of order, offsets outside the
// section, data off its alignment.
std::map<ResourceKey, std::vector<uint8_t>> readSection(const std::vector<uint8_t>& section, uint32_t rva) {
  std::map<ResourceKey, std::vector<uint8_t>> resources;
  auto table = [&](uint32_t offset, auto&& each) {
    EXPECT_LE(offset + 16, section.size());
    if (offset + 16 > section.size()) return;
    EXPECT_EQ(loadLittleEndian16(&section[offset + 12]), 0) << "named entries";
    uint16_t count = loadLittleEndian16(&section[offset + 14]);
    EXPECT_LE(offset + 16 + 8 * count, section.size());
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count && offset + 24 + 8 * i <= section.size(); ++i) {
      uint32_t id = loadLittleEndian32(&section[offset + 16 + 8 * i]);
      EXPECT_TRUE(i == 0 || id > previous) << "IDs not ascending at table " << offset;
      previous = id;
      each(static_cast<uint16_t>(id), loadLittleEndian32(&section[offset + 20 + 8 * i]));
    }
  };
  table(0, [&](uint16_t type, uint32_t typeTable) {
    EXPECT_TRUE(typeTable & 0x80000000);
    table(typeTable & 0x7FFFFFFF, [&](uint16_t id, uint32_t idTable) {
      EXPECT_TRUE(idTable & 0x80000000);
      table(idTable & 0x7FFFFFFF, [&](uint16_t language, uint32_t dataEntry) {
        ASSERT_FALSE(dataEntry & 0x80000000) << "a fourth level";
        ASSERT_LE(dataEntry + 16, section.size());
        uint32_t at = loadLittleEndian32(&section[dataEntry]) - rva;
        uint32_t size = loadLittleEndian32(&section[dataEntry + 4]);
        ASSERT_LE(uint64_t{at} + size, section.size()) << "data outside the section";
        EXPECT_EQ(at % 8, 0u) << "data off its alignment";
        resources[{type, id, language}] = std::vector<uint8_t>(section.begin() + at, section.begin() + at + size);
      });
    });
  });
  return resources;
}

// The resources of a .res file as windres writes it: a header per resource (sizes, type, name, then
// fixed fields including the language) before each resource's data, each 32-bit aligned.
std::map<ResourceKey, std::vector<uint8_t>> readResFile(const std::vector<uint8_t>& res) {
  std::map<ResourceKey, std::vector<uint8_t>> resources;
  size_t at = 0;
  while (at + 8 <= res.size()) {
    uint32_t dataSize = loadLittleEndian32(&res[at]);
    uint32_t headerSize = loadLittleEndian32(&res[at + 4]);
    EXPECT_EQ(loadLittleEndian16(&res[at + 8]), 0xFFFF) << "a named type";
    EXPECT_EQ(loadLittleEndian16(&res[at + 12]), 0xFFFF) << "a named resource";
    uint16_t type = loadLittleEndian16(&res[at + 10]);
    uint16_t id = loadLittleEndian16(&res[at + 14]);
    uint16_t language = loadLittleEndian16(&res[at + 22]);
    if (type != 0) {  // the empty first entry only marks the file as 32-bit
      resources[{type, id, language}] =
          std::vector<uint8_t>(res.begin() + at + headerSize, res.begin() + at + headerSize + dataSize);
    }
    at = (at + headerSize + dataSize + 3) & ~size_t{3};
  }
  return resources;
}

std::optional<std::string> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "";
  for (size_t start = 0; start <= directories.size();) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    fs::path candidate = fs::path(directories.substr(start, end - start)) / program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

std::string shellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command; its exit status, with stdout and stderr in output.
int runCommand(const std::string& command, const fs::path& outputFile, std::string& output) {
  int raw = std::system((command + " >" + shellWord(outputFile.string()) + " 2>&1 </dev/null").c_str());
  std::ifstream in(outputFile);
  output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string repeatUnits(const std::string& utf8Unit, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += utf8Unit;
  return text;
}

std::string manifestText() {
  std::vector<uint8_t> bytes = readBytes(sourceRoot / "resources/launcher.manifest");
  return std::string(bytes.begin(), bytes.end());
}

// The strings the table must hold, by key, in the order the resource script writes them.
std::vector<std::pair<std::string, std::string>> expectedStrings(const VersionFields& fields) {
  std::vector<std::pair<std::string, std::string>> strings;
  if (!fields.companyName.empty()) strings.emplace_back("CompanyName", fields.companyName);
  strings.emplace_back("FileDescription", fields.fileDescription);
  strings.emplace_back("FileVersion", fields.version);
  strings.emplace_back("InternalName", fields.internalName);
  if (!fields.legalCopyright.empty()) strings.emplace_back("LegalCopyright", fields.legalCopyright);
  strings.emplace_back("OriginalFilename", fields.originalFilename);
  strings.emplace_back("ProductName", fields.productName);
  strings.emplace_back("ProductVersion", fields.version);
  return strings;
}

struct SectionCase {
  const char* what;
  VersionFields fields;
  fs::path ico;
};

// Field sets that move the version resource's padding and optional entries around, each with an icon.
std::vector<SectionCase> sectionCases() {
  return {
      {"every field, the project's icon",
       {.productName = "Korval Demo", .version = "1.2.3.4", .fileDescription = "Demo launcher",
        .companyName = "Korval Tools", .legalCopyright = "(C) 2024 Korval", .originalFilename = "demo.exe",
        .internalName = "demo"},
       sourceRoot / "resources/korval.ico"},
      {"no company or copyright, empty description, an old-style bitmap icon",
       {.productName = "P", .version = "65535.0.7.65535", .fileDescription = "", .originalFilename = "p.exe",
        .internalName = "pp"},
       fixtures / "old-style.ico"},
      {"non-ASCII text, a 256-pixel PNG icon",
       {.productName = "Caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC", .version = "0.0.0.1",
        .fileDescription = "r\xC3\xA9sum\xC3\xA9 \xF0\x9D\x84\x9E clef", .companyName = "\xE6\x97\xA5\xE6\x9C\xAC",
        .originalFilename = "caf\xC3\xA9.exe", .internalName = "caf\xC3\xA9"},
       fixtures / "png-256.ico"},
      // The longest texts pack lets through: 4096 UTF-16 units in each of the four free texts, with
      // surrogate pairs and an odd length before the last entry so that its padding is not zero.
      {"texts of 4096 units",
       {.productName = repeatUnits("\xF0\x9D\x84\x9E", 2048), .version = "10.20.30.40",
        .fileDescription = repeatUnits("\xC3\xA9", 4096), .companyName = repeatUnits("c", 4096),
        .legalCopyright = repeatUnits("\xE6\x97\xA5", 4096), .originalFilename = repeatUnits("o", 4095),
        .internalName = "i"},
       fixtures / "png-256.ico"},
  };
}

// The resource script windres compiles to what the launcher's resources were before the tool wrote
// them itself (resources/launcher.rc with the product header filled in).
std::string resourceScript(const VersionFields& fields, const fs::path& ico, const fs::path& manifest) {
  std::string numbers = fields.version;
  for (char& c : numbers) c = c == '.' ? ',' : c;
  std::string script = "#pragma code_page(65001)\n";
  script += "1 ICON \"" + ico.string() + "\"\n";
  script += "1 24 \"" + manifest.string() + "\"\n";
  script += "1 VERSIONINFO\nFILEVERSION " + numbers + "\nPRODUCTVERSION " + numbers +
            "\nFILEFLAGSMASK 0x3F\nFILEFLAGS 0\nFILEOS 0x40004\nFILETYPE 1\nFILESUBTYPE 0\nBEGIN\n"
            "BLOCK \"StringFileInfo\"\nBEGIN\nBLOCK \"040904B0\"\nBEGIN\n";
  for (const auto& [key, text] : expectedStrings(fields)) script += "VALUE \"" + key + "\", \"" + text + "\"\n";
  script += "END\nEND\nBLOCK \"VarFileInfo\"\nBEGIN\nVALUE \"Translation\", 0x409, 1200\nEND\nEND\n";
  return script;
}

std::string dump(const std::vector<uint8_t>& bytes) { return ::testing::PrintToString(bytes); }

TEST(ResourceSection, MatchesWhatWindresCompilesFromTheScript) {
  std::optional<std::string> windres = findOnPath("x86_64-w64-mingw32-windres");
  if (!windres) GTEST_SKIP() << "x86_64-w64-mingw32-windres is not on PATH";
  TemporaryTree work;
  fs::path manifest = work.write("launcher.manifest", manifestText());
  for (const SectionCase& c : sectionCases()) {
    SCOPED_TRACE(c.what);
    fs::path script = work.write("launcher.rc", resourceScript(c.fields, c.ico, manifest));
    fs::path res = work.root() / "launcher.res";
    std::string output;
    ASSERT_EQ(runCommand(shellWord(*windres) + " -O res " + shellWord(script.string()) + " " +
                             shellWord(res.string()),
                         work.root() / "windres.txt", output),
              0)
        << output;
    std::map<ResourceKey, std::vector<uint8_t>> expected = readResFile(readBytes(res));

    const uint32_t rva = 0x5000;
    std::vector<uint8_t> ico = readBytes(c.ico);
    std::map<ResourceKey, std::vector<uint8_t>> ours = readSection(buildResourceSection(c.fields, ico, manifestText(), rva), rva);
    ASSERT_EQ(ours.size(), expected.size());
    for (const auto& [key, bytes] : expected) {
      SCOPED_TRACE("type " + std::to_string(std::get<0>(key)) + " ID " + std::to_string(std::get<1>(key)));
      ASSERT_TRUE(ours.contains(key)) << "missing (or in another language)";
      // The whole resource at once: a difference anywhere is a wrong byte, and gtest shows where.
      EXPECT_TRUE(ours[key] == bytes) << "ours:    " << dump(ours[key]) << "\nwindres: " << dump(bytes);
    }
  }
}

TEST(ResourceSection, PefileReadsEveryFieldIconAndTheManifest) {
  TemporaryTree work;
  fs::path manifest = work.write("launcher.manifest", manifestText());
  fs::path script = sourceRoot / "tests/host/read_resources.py";
  // pefile comes with the system's Python; a private interpreter earlier on PATH may lack it.
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    std::string ignored;
    if (runCommand(std::string(candidate) + " -c 'import pefile'", work.root() / "probe.txt", ignored) == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "python3-pefile is not installed";

  for (const SectionCase& c : sectionCases()) {
    SCOPED_TRACE(c.what);
    // Code-like bytes before the resources: pefile warns about a file that one byte value dominates,
    // which the icon's pixels would do in an image this small.
    std::string code = pattern(64 * 1024);
    SyntheticPe shape{.characteristics = 0x0022, .exports = {},
                      .sectionContent = std::vector<uint8_t>(code.begin(), code.end()), .trailingDirectory = 2,
                      .entryPoint = 0x1000};
    shape.trailingContent = buildResourceSection(c.fields, readBytes(c.ico), manifestText(), trailingSectionRva(shape));
    fs::path image = work.root() / "launcher.exe";
    std::vector<uint8_t> bytes = buildPe(shape);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The expected values as JSON; the texts hold no quotes, backslashes or control characters.
    std::string json = "{\"strings\": {";
    bool first = true;
    for (const auto& [key, text] : expectedStrings(c.fields)) {
      json += (first ? "\"" : ", \"") + key + "\": \"" + text + "\"";
      first = false;
    }
    std::string numbers = c.fields.version;
    for (char& ch : numbers) ch = ch == '.' ? ',' : ch;
    json += "}, \"version\": [" + numbers + "], \"ico\": \"" + c.ico.string() + "\", \"manifest\": \"" +
            manifest.string() + "\"}";
    fs::path expected = work.write("expected.json", json);
    std::string output;
    EXPECT_EQ(runCommand(python + " " + shellWord(script.string()) + " " + shellWord(image.string()) + " " +
                             shellWord(expected.string()),
                         work.root() / "pefile.txt", output),
              0)
        << output;
  }
}

TEST(ResourceSection, IsTheSameBytesForTheSameInputsAndFollowsItsAddress) {
  const SectionCase c = sectionCases()[0];
  std::vector<uint8_t> ico = readBytes(c.ico);
  std::vector<uint8_t> atLow = buildResourceSection(c.fields, ico, manifestText(), 0x3000);
  EXPECT_EQ(atLow, buildResourceSection(c.fields, ico, manifestText(), 0x3000));
  std::vector<uint8_t> atHigh = buildResourceSection(c.fields, ico, manifestText(), 0x7FFF0000);
  ASSERT_EQ(atLow.size(), atHigh.size());
  // Only the data entries' addresses differ, each by the distance between the two places.
  size_t differing = 0;
  for (size_t at = 0; at + 4 <= atLow.size(); at += 4) {
    uint32_t low = loadLittleEndian32(&atLow[at]), high = loadLittleEndian32(&atHigh[at]);
    if (low == high) continue;
    ++differing;
    EXPECT_EQ(high - low, 0x7FFF0000u - 0x3000u) << "at " << at;
  }
  EXPECT_EQ(differing, 3u + 3u) << "three icons, the group, the version, the manifest";
  EXPECT_EQ(readSection(atHigh, 0x7FFF0000), readSection(atLow, 0x3000));
}

TEST(ResourceSection, RefusesFieldsTheCallerShouldHaveCaught) {
  std::vector<uint8_t> ico = readBytes(fixtures / "old-style.ico");
  VersionFields good{.productName = "P", .version = "1.2.3.4", .fileDescription = "d", .originalFilename = "p.exe",
                     .internalName = "p"};
  for (const char* version : {"1.2.3", "1.2.3.4.5", "1.2.3.65536", "1..3.4", "1.2.3.x", ""}) {
    SCOPED_TRACE(version);
    VersionFields fields = good;
    fields.version = version;
    EXPECT_THROW(buildResourceSection(fields, ico, "m", 0x1000), std::invalid_argument);
  }
  VersionFields notUtf8 = good;
  notUtf8.productName = "\xC3";
  EXPECT_THROW(buildResourceSection(notUtf8, ico, "m", 0x1000), std::invalid_argument);
  // 16,000 units in each of five texts: past the version block's 16-bit length.
  VersionFields huge = good;
  for (std::string* text : {&huge.productName, &huge.fileDescription, &huge.companyName, &huge.legalCopyright,
                            &huge.originalFilename}) {
    *text = std::string(16000, 'x');
  }
  EXPECT_THROW(buildResourceSection(huge, ico, "m", 0x1000), std::invalid_argument);
}

// An icon file with the given images, each an ICONDIRENTRY's width, height and the image bytes.
std::vector<uint8_t> iconFile(const std::vector<std::vector<uint8_t>>& images) {
  std::vector<uint8_t> ico(6 + 16 * images.size(), 0);
  storeLittleEndian16(&ico[2], 1);
  storeLittleEndian16(&ico[4], static_cast<uint16_t>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    uint8_t* entry = &ico[6 + 16 * i];
    entry[0] = entry[1] = 16;
    storeLittleEndian16(entry + 4, 1);
    storeLittleEndian16(entry + 6, 32);
    storeLittleEndian32(entry + 8, static_cast<uint32_t>(images[i].size()));
    storeLittleEndian32(entry + 12, static_cast<uint32_t>(ico.size()));
    ico.insert(ico.end(), images[i].begin(), images[i].end());
  }
  return ico;
}

std::vector<uint8_t> bitmapImage() {
  std::vector<uint8_t> image(40 + 16 * 16 * 4 + 16 * 4, 0);
  storeLittleEndian32(&image[0], 40);
  return image;
}

TEST(ResourceIconCheck, RefusesDamagedIconFilesWithTheReason) {
  const std::vector<uint8_t> good = iconFile({bitmapImage(), bitmapImage()});
  auto with = [&](auto change) {
    std::vector<uint8_t> ico = good;
    change(ico);
    return ico;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> ico;
    const char* reason;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"two bitmaps", good, nullptr},
      {"the project's icon", readBytes(sourceRoot / "resources/korval.ico"), nullptr},
      {"a PNG image", readBytes(fixtures / "png-256.ico"), nullptr},
      {"empty file", {}, "shorter than the icon header"},
      {"five bytes", std::vector<uint8_t>(good.begin(), good.begin() + 5), "shorter than the icon header"},
      {"a cursor", with([](auto& ico) { ico[2] = 2; }), "a cursor file, not an icon"},
      {"a bitmap file", with([](auto& ico) { ico[0] = 'B'; ico[1] = 'M'; }), "not an icon file"},
      {"no images", with([](auto& ico) { ico[4] = 0; }), "holds no images"},
      {"directory cut short", std::vector<uint8_t>(good.begin(), good.begin() + 6 + 16 + 8),
       "ends inside the list"},
      {"image beyond the end", with([](auto& ico) { storeLittleEndian32(&ico[22 + 12], 0x10000); }),
       "image 2 of 2 starts at byte 65536, outside the file"},
      {"image cut short", std::vector<uint8_t>(good.begin(), good.end() - 1),
       "image 2 of 2 is cut short: it needs 1128 bytes"},
      {"size past 4 GiB from its offset", with([](auto& ico) { storeLittleEndian32(&ico[22 + 8], 0xFFFFFFFF); }),
       "image 2 of 2 is cut short"},
      {"empty image", with([](auto& ico) { storeLittleEndian32(&ico[6 + 8], 0); }), "image 1 of 2 is empty"},
      {"neither PNG nor bitmap", with([](auto& ico) { ico[38] = 'G'; ico[39] = 'I'; ico[40] = 'F'; }),
       "image 1 of 2 is neither a PNG nor a bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reason == nullptr) {
      EXPECT_NO_THROW(checkIconFile(c.ico));
      continue;
    }
    try {
      checkIconFile(c.ico);
      ADD_FAILURE() << "accepted";
    } catch (const IconError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
    VersionFields fields{.productName = "P", .version = "1.2.3.4"};
    EXPECT_THROW(buildResourceSection(fields, c.ico, "m", 0x1000), IconError);
  }
}

}  // namespace
