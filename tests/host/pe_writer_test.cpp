#include <gtest/gtest.h>

#include <algorithm>

#include "base/image_sections.h"
#include "base/little_endian.h"
#include "cli/launcher_image.h"
#include "cli/payload_file.h"
#include "cli/pe_writer.h"
#include "synthetic_pe.h"

using namespace korval;
using namespace korval::test;

namespace {

std::vector<uint8_t> linkedImage(SyntheticPe shape = {.sectionName = ".text", .exports = {}, .sectionContent =
                                                          std::vector<uint8_t>(300, 0xC3)}) {
  return buildLinkedPe(shape);
}

// The image's section reserves more memory than it stores, as .bss does: new sections go behind its
// memory, not behind its bytes.
std::vector<uint8_t> uninitializedTail() {
  std::vector<uint8_t> image = linkedImage();
  PeImage pe = parsePeImage(image);
  storeLittleEndian32(&image[pe.sectionTableOffset + 8], 0x5400);
  storeLittleEndian32(&image[pe.optionalHeaderOffset + peOptionalSizeOfImage], 0x7000);
  return image;
}

std::vector<uint8_t> bytesOf(std::span<const uint8_t> file, const PeSection& section, uint32_t count) {
  return std::vector<uint8_t>(file.begin() + section.rawOffset, file.begin() + section.rawOffset + count);
}

}  // namespace

TEST(PeWriter, AddsSectionsBehindTheImagesOwnAndFixesEveryHeaderTheyTouch) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
  };
  const std::vector<Case> cases = {
      {"one section", linkedImage()},
      {"a last section larger in memory than in the file", uninitializedTail()},
  };
  const std::vector<uint8_t> constants(20, 0xC0);
  const std::vector<uint8_t> payload(5000, 0xAB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeImage before = parsePeImage(c.image);
    uint32_t builtFor = 0;
    std::vector<NewSection> sections(3);
    sections[0] = {.name = ".korval", .content = constants};
    sections[1] = {.name = ".payload", .content = payload, .fileAlignment = 4096};
    sections[2] = {.name = ".rsrc",
                   .build = [&](uint32_t address) {
                     builtFor = address;
                     return std::vector<uint8_t>(77, 0x77);
                   },
                   .dataDirectory = peDirectoryResources};
    std::vector<uint8_t> file = appendSections(c.image, sections, 3);
    PeImage after = parsePeImage(file);

    ASSERT_EQ(after.sections.size(), before.sections.size() + 3);
    EXPECT_TRUE(std::equal(c.image.begin() + before.sections[0].rawOffset, c.image.end(),
                           file.begin() + before.sections[0].rawOffset))
        << "the image's own sections stay where and as they were";
    // Contiguous in the file, and nothing after the last section.
    for (size_t i = 1; i < after.sections.size(); ++i) {
      const PeSection& previous = after.sections[i - 1];
      EXPECT_EQ(after.sections[i].rawOffset, previous.rawOffset + previous.rawSize) << after.sections[i].name;
      EXPECT_EQ(after.sections[i].virtualAddress,
                (previous.virtualAddress + std::max(previous.virtualSize, previous.rawSize) + 0xFFF) & ~0xFFFu)
          << after.sections[i].name << " follows the previous one in memory";
      EXPECT_LE(after.sections[i].rawSize - after.sections[i].virtualSize, 0x1FFu) << after.sections[i].name;
    }
    const PeSection& korval = after.sections[after.sections.size() - 3];
    const PeSection& block = after.sections[after.sections.size() - 2];
    const PeSection& resources = after.sections.back();
    EXPECT_EQ(file.size(), resources.rawOffset + resources.rawSize);
    EXPECT_EQ(block.rawOffset % 4096, 0u) << "the payload starts on a page of the file";
    EXPECT_EQ(block.virtualSize, payload.size()) << "the payload's virtual size is its exact length";
    EXPECT_EQ(bytesOf(file, korval, 20), constants);
    EXPECT_EQ(bytesOf(file, block, 5000), payload);
    EXPECT_EQ(builtFor, resources.virtualAddress) << "the resources are built for their own address";
    EXPECT_EQ(bytesOf(file, resources, 77), std::vector<uint8_t>(77, 0x77));

    uint64_t optional = after.optionalHeaderOffset;
    EXPECT_EQ(loadLittleEndian32(&file[optional + peOptionalSizeOfImage]),
              (resources.virtualAddress + resources.virtualSize + 0xFFF) & ~0xFFFu);
    EXPECT_EQ(loadLittleEndian32(&file[optional + peOptionalSizeOfInitializedData]),
              0x400 + korval.rawSize + block.rawSize + resources.rawSize);
    EXPECT_EQ(loadLittleEndian32(&file[optional + peOptionalDirectories + 8 * peDirectoryResources]),
              resources.virtualAddress);
    EXPECT_EQ(loadLittleEndian32(&file[optional + peOptionalDirectories + 8 * peDirectoryResources + 4]), 77u);
    EXPECT_EQ(loadLittleEndian16(&file[optional + peOptionalSubsystem]), 3);
    EXPECT_EQ(loadLittleEndian32(&file[optional + peOptionalCheckSum]), peChecksum(file, after));
    EXPECT_NE(peChecksum(file, after), 0u);
    LocatedBlock located = locateBlock("launcher.exe", file);
    EXPECT_EQ(std::vector<uint8_t>(located.block.begin(), located.block.end()), payload);
  }
}

TEST(PeWriter, RefusesImagesItCannotExtendSafely) {
  auto withField = [](uint32_t offset, uint32_t value) {
    std::vector<uint8_t> image = linkedImage();
    storeLittleEndian32(&image[parsePeImage(image).optionalHeaderOffset + offset], value);
    return image;
  };
  auto withCoffField = [](uint32_t offset, uint32_t value) {
    std::vector<uint8_t> image = linkedImage();
    storeLittleEndian32(&image[parsePeImage(image).coffHeaderOffset + offset], value);
    return image;
  };
  std::vector<uint8_t> appended = linkedImage();
  appended.insert(appended.end(), {1, 2, 3});
  std::vector<uint8_t> nearTheLimit = linkedImage();
  storeLittleEndian32(&nearTheLimit[parsePeImage(nearTheLimit).sectionTableOffset + 12], 0x7FFFF000);
  std::vector<uint8_t> twoSections = linkedImage({.sectionName = ".text", .exports = {}, .sectionContent = {1},
                                                  .trailingContent = {2}});
  const std::vector<uint8_t> someBytes(100, 1);
  const std::vector<NewSection> three = {{.name = ".korval", .content = someBytes},
                                         {.name = ".payload", .content = someBytes, .fileAlignment = 4096},
                                         {.name = ".rsrc", .content = someBytes, .dataDirectory = peDirectoryResources}};
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::vector<NewSection> sections;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a signed image", withField(peOptionalDirectories + 8 * 4 + 4, 0x100), three, "signed"},
      {"a symbol table", withCoffField(8, 0x400), three, "symbol table"},
      {"data appended after the last section", appended, three, "after its last section"},
      {"resources already", withField(peOptionalDirectories + 8 * peDirectoryResources, 0x1000), three,
       "already has resources"},
      {"a section of the same name", linkedImage({.sectionName = ".payload", .exports = {}, .sectionContent = {1}}),
       three, "already has a .payload section"},
      {"no room for the section headers", twoSections, three, "no room in the headers"},
      {"past 2 GiB", nearTheLimit, three, "2 GiB"},
      {"PE32", linkedImage({.machine = 0x14C, .magic = 0x10B, .sectionName = ".text", .exports = {},
                            .sectionContent = {1}}),
       three, "not a PE32+ image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      appendSections(c.image, c.sections);
      ADD_FAILURE() << "accepted";
    } catch (const PeError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST(LauncherImage, TheConstantsRecordHoldsEachTextUnderItsKey) {
  std::vector<uint8_t> record = constantsRecord({{launcherConstantProductName, "Café"}, {launcherConstantTreeIdentity, ""}});
  ASSERT_GE(record.size(), 8u);
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 4, launcherConstantsMagic));
  EXPECT_EQ(loadLittleEndian32(&record[4]), 2u);
  EXPECT_EQ(loadLittleEndian32(&record[8]), launcherConstantProductName);
  EXPECT_EQ(loadLittleEndian32(&record[12]), 4u);
  const uint16_t cafe[] = {'C', 'a', 'f', 0xE9, 0};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(loadLittleEndian16(&record[16 + 2 * i]), cafe[i]);
  // 8 + 10 bytes, padded to 28: the next entry starts on four bytes.
  EXPECT_EQ(loadLittleEndian32(&record[28]), launcherConstantTreeIdentity);
  EXPECT_EQ(loadLittleEndian32(&record[32]), 0u);
  EXPECT_EQ(record.size(), 40u);
}
