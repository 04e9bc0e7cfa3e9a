#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/little_endian.h"
#include "cli/entry_kind.h"
#include "cli/pe_image.h"
#include "cli/program_icon.h"
#include "cli/resource_section.h"
#include "synthetic_pe.h"

using namespace korval;
using namespace korval::test;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> programWithSubsystem(uint16_t subsystem, uint16_t machine = 0x8664, uint16_t magic = 0x20B) {
  std::vector<uint8_t> image = buildPe({.machine = machine, .characteristics = 0x0022, .magic = magic, .exports = {},
                                        .sectionContent = {0xC3}});
  storeLittleEndian16(&image[parsePeImage(image).optionalHeaderOffset + 68], subsystem);
  return image;
}

}  // namespace

TEST(EntryKind, LibrariesAndProgramsAreToldFromTheirHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::optional<EntryKind> kind;
    uint16_t subsystem;
    const char* reason;  // part of the refusal
  };
  std::string text = "#!/bin/sh\necho not a program\n";
  const std::vector<Case> cases = {
      {"an entry library", buildPe({}), EntryKind::library, 0, nullptr},
      {"a console program", programWithSubsystem(3), EntryKind::program, 3, nullptr},
      {"a GUI program", programWithSubsystem(2), EntryKind::program, 2, nullptr},
      {"a 32-bit program", programWithSubsystem(3, 0x14C, 0x10B), std::nullopt, 0, "a 32-bit x86 program"},
      {"an ARM64 DLL", buildPe({.machine = 0xAA64}), std::nullopt, 0, "an ARM64 DLL"},
      {"a driver", programWithSubsystem(1), std::nullopt, 0, "subsystem 1"},
      {"a DLL without run_code", buildPe({.exports = {"run", "main"}}), std::nullopt, 0, "does not export run_code"},
      {"a C++ name from GCC", buildPe({.exports = {"_Z8run_codeiPPwPKw"}}), std::nullopt, 0, "extern \"C\""},
      {"a C++ name from MSVC", buildPe({.exports = {"?run_code@@YAHHPEAPEA_WPEB_W@Z"}}), std::nullopt, 0,
       "extern \"C\""},
      {"a script", std::vector<uint8_t>(text.begin(), text.end()), std::nullopt, 0, "not a Windows executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    std::optional<EntryInfo> info = classifyEntry(c.file, &why);
    ASSERT_EQ(info.has_value(), c.kind.has_value()) << why;
    if (info) {
      EXPECT_EQ(info->kind, *c.kind);
      EXPECT_EQ(info->subsystem, c.subsystem);
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

// The icon a program shows comes back as the .ico file its resources were made from, BMP and PNG
// images alike; a program without icons has none.
TEST(ProgramIcon, TheFirstIconGroupComesBackAsItsIconFile) {
  fs::path root(KORVAL_SOURCE_ROOT);
  for (const fs::path& ico : {root / "resources/korval.ico", root / "tests/host/fixtures/png-256.ico"}) {
    SCOPED_TRACE(ico.string());
    std::vector<uint8_t> icon = fileBytes(ico);
    SyntheticPe shape{.characteristics = 0x0022, .exports = {}, .sectionContent = {0xC3}, .trailingDirectory = 2};
    VersionFields fields{.productName = "P", .version = "1.0.0.0", .fileDescription = "P", .companyName = "",
                         .legalCopyright = "", .originalFilename = "p.exe", .internalName = "p"};
    shape.trailingContent = buildResourceSection(fields, icon, "<assembly/>", trailingSectionRva(shape));
    std::optional<std::vector<uint8_t>> found = programIcon(buildPe(shape));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, icon);
  }
  EXPECT_FALSE(programIcon(buildPe({.characteristics = 0x0022, .exports = {}, .sectionContent = {0xC3}})));
}

TEST(ProgramIcon, ADamagedResourceDirectoryIsRefusedNotFollowed) {
  std::vector<uint8_t> icon = fileBytes(fs::path(KORVAL_SOURCE_ROOT) / "resources/korval.ico");
  SyntheticPe shape{.characteristics = 0x0022, .exports = {}, .sectionContent = {0xC3}, .trailingDirectory = 2};
  VersionFields fields{.productName = "P", .version = "1.0.0.0", .fileDescription = "P", .companyName = "",
                       .legalCopyright = "", .originalFilename = "p.exe", .internalName = "p"};
  shape.trailingContent = buildResourceSection(fields, icon, "<assembly/>", trailingSectionRva(shape));
  std::vector<uint8_t> good = buildPe(shape);
  ASSERT_EQ(programIcon(good), icon) << "the undamaged program gives its icon back";
  PeImage image = parsePeImage(good);
  uint32_t resources = image.sections.back().rawOffset;
  // The root directory: 16 bytes of header (the counts at 12 and 14), then 8-byte entries (an ID, then
  // the target at 20: a subdirectory's offset with the top bit set, else a data entry's).
  struct Case {
    const char* what;
    uint32_t at;
    uint32_t value;
    const char* reason;
  };
  const Case cases[] = {
      {"named entries beyond all bounds", 12, 0x7FFFFFF0, "implausible resource directory"},
      {"more numbered entries than the section holds", 14, 0x7FFFFFF0, "points outside itself"},
      {"a type's target that is no directory", 20, 0x7FFFFFF0, "without a directory"},
      {"a subdirectory far outside the section", 20, 0xFFFFFFF0, "points outside itself"},
      {"a subdirectory just past the section's end", 20, 0x80000000 | static_cast<uint32_t>(shape.trailingContent.size()),
       "points outside itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = good;
    storeLittleEndian32(&damaged[resources + c.at], c.value);
    // Refused with the reason, never followed to some other bytes and never returned as an icon.
    try {
      std::optional<std::vector<uint8_t>> found = programIcon(damaged);
      ADD_FAILURE() << "not refused; gave " << (found ? std::to_string(found->size()) + " bytes" : "no icon");
    } catch (const PeError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}
