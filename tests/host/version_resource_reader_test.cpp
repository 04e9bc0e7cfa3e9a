// An entry program's version resource as the tool reads it, and which of its fields pack takes.
#include <gtest/gtest.h>

#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/resource_section.h"
#include "cli/version_resource_reader.h"
#include "synthetic_pe.h"

using namespace korval;
using namespace korval::test;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> imageWithResources(const VersionFields& fields) {
  SyntheticPe shape{.exports = {}, .sectionContent = std::vector<uint8_t>(16, 0), .trailingDirectory = 2};
  uint32_t rva = trailingSectionRva(shape);
  std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0};
  ico.resize(22 + 40, 0);
  ico[22] = 40;
  shape.trailingContent = buildResourceSection(fields, ico, "<assembly/>", rva);
  return buildPe(shape);
}

VersionFields sampleFields() {
  return {.productName = "Zo\xc3\xab's App \xf0\x9f\x98\x80",
          .version = "1.2.3.4",
          .fileDescription = "Does things",
          .companyName = "Acme",
          .legalCopyright = "\xc2\xa9 2025 Acme",
          .originalFilename = "app.exe",
          .internalName = "app",
          .productVersion = "1.2.3-beta"};
}

}  // namespace

// A resource that windres compiled (the launcher of version 0.1, whose resources came from a script).
TEST(ProgramVersion, ReadsWhatTheResourceCompilerWrote) {
  MappedFile file(fs::path(KORVAL_HOST_FIXTURES) / "launcher-0.1.exe");
  std::optional<ProgramVersion> version = programVersion(file.bytes());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->productVersionNumbers, "1.2.3.4");
  EXPECT_EQ(version->strings, (std::map<std::string, std::string>{{"FileDescription", "Old Fixture"},
                                                                  {"FileVersion", "1.2.3.4"},
                                                                  {"InternalName", "old-launcher"},
                                                                  {"OriginalFilename", "old-launcher.exe"},
                                                                  {"ProductName", "Old Fixture"},
                                                                  {"ProductVersion", "1.2.3.4"}}));
}

TEST(ProgramVersion, ReadsBackTheLaunchersOwnTexts) {
  std::optional<ProgramVersion> version = programVersion(imageWithResources(sampleFields()));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->productVersionNumbers, "1.2.3.4");
  EXPECT_EQ(version->strings.at("ProductName"), sampleFields().productName);
  EXPECT_EQ(version->strings.at("ProductVersion"), "1.2.3-beta");
  EXPECT_EQ(version->strings.at("FileVersion"), "1.2.3.4");
  EXPECT_EQ(version->strings.at("LegalCopyright"), "\xc2\xa9 2025 Acme");
}

TEST(ProgramVersion, NoneWithoutAVersionResource) {
  EXPECT_FALSE(programVersion(buildPe({})));
}

// Every cut of the resource, and every byte of it changed, is read or refused with PeError: never
// read out of bounds (the host tests run under the sanitizers' eyes in the fuzz replays' build too).
TEST(ProgramVersion, DamagedResourcesAreRefusedNotOverrun) {
  std::vector<uint8_t> image = imageWithResources(sampleFields());
  PeImage parsed = parsePeImage(image);
  const PeSection& resources = parsed.sections.back();
  for (uint32_t at = resources.rawOffset; at < resources.rawOffset + resources.virtualSize; ++at) {
    for (uint8_t value : {uint8_t{0}, uint8_t{0xFF}, uint8_t{0x7F}}) {
      std::vector<uint8_t> damaged = image;
      damaged[at] = value;
      try {
        programVersion(damaged);
      } catch (const PeError&) {
      }
    }
  }
}

TEST(ProgramVersion, PackTakesTheFieldsThatNoOptionGave) {
  ProgramVersion program{.productVersionNumbers = "2.5.0.7",
                         .strings = {{"ProductName", "Real App"},
                                     {"CompanyName", "Real Co"},
                                     {"FileDescription", "The real thing"},
                                     {"LegalCopyright", "(c) Real Co"},
                                     {"ProductVersion", "2.5-rc1"}}};
  auto defaults = [] {
    return VersionFields{.productName = "out", .version = "0.0.0.0", .fileDescription = "out",
                         .originalFilename = "out.exe", .internalName = "out"};
  };
  struct Case {
    const char* what;
    GivenVersionOptions given;
    VersionFields expected;
    std::vector<std::string> taken;
  };
  VersionFields all = defaults();
  all.productName = "Real App";
  all.version = "2.5.0.7";
  all.fileDescription = "The real thing";
  all.companyName = "Real Co";
  all.legalCopyright = "(c) Real Co";
  all.productVersion = "2.5-rc1";
  VersionFields versionGiven = all;
  versionGiven.version = "0.0.0.0";  // as the option gave it; its text is the version's then
  versionGiven.productVersion = "";
  VersionFields someGiven = all;
  someGiven.productName = "out";
  someGiven.companyName = "";
  someGiven.productVersion = "";
  const std::vector<Case> cases = {
      {"nothing given", {}, all,
       {"CompanyName", "FileDescription", "LegalCopyright", "ProductName", "version 2.5.0.7", "ProductVersion"}},
      {"--version given", {.version = true}, versionGiven,
       {"CompanyName", "FileDescription", "LegalCopyright", "ProductName"}},
      {"--product, --company and --product-version given",
       {.product = true, .productVersion = true, .company = true}, someGiven,
       {"FileDescription", "LegalCopyright", "version 2.5.0.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VersionFields fields = defaults();
    // What pack's options put there before the program is read.
    if (c.given.version) fields.version = "0.0.0.0";
    std::vector<std::string> warnings;
    std::vector<std::string> taken = takeProgramVersion(program, c.given, fields, warnings);
    EXPECT_EQ(taken, c.taken);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(fields.productName, c.expected.productName);
    EXPECT_EQ(fields.version, c.expected.version);
    EXPECT_EQ(fields.fileDescription, c.expected.fileDescription);
    EXPECT_EQ(fields.companyName, c.expected.companyName);
    EXPECT_EQ(fields.legalCopyright, c.expected.legalCopyright);
    EXPECT_EQ(fields.productVersion, c.expected.productVersion);
  }
}

// A product name without a description: the description follows the product, as by default. A text
// the launcher's resource cannot carry stays out, with a warning that names the option to set it.
TEST(ProgramVersion, TextsTheLauncherCannotCarryBecomeWarnings) {
  ProgramVersion program{.productVersionNumbers = "",
                         .strings = {{"ProductName", "Say \"Hi\""}, {"CompanyName", "Tab\tCo"},
                                     {"LegalCopyright", std::string(5000, 'c')}}};
  VersionFields fields{.productName = "out", .version = "0.0.0.0", .fileDescription = "out"};
  std::vector<std::string> warnings;
  EXPECT_TRUE(takeProgramVersion(program, {}, fields, warnings).empty());
  EXPECT_EQ(fields.productName, "out");
  EXPECT_EQ(fields.version, "0.0.0.0");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "the entry's CompanyName 'Tab Co' may not hold quotes, backslashes or control characters: "
                         "not taken (set it with --company)");
  EXPECT_NE(warnings[1].find("LegalCopyright 'ccc"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("...' is too long for the version resource (5000 UTF-16 units"), std::string::npos);
  EXPECT_NE(warnings[2].find("(set it with --product)"), std::string::npos);

  ProgramVersion named{.productVersionNumbers = "", .strings = {{"ProductName", "Named"}}};
  EXPECT_EQ(takeProgramVersion(named, {}, fields, warnings), std::vector<std::string>{"ProductName"});
  EXPECT_EQ(fields.fileDescription, "Named");
}
