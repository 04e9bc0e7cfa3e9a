// Collected DLLs without their debug sections (cli/debug_strip.h): what goes, the header fields that
// follow it, and the images that stay whole because something else would be lost or broken.
#include <gtest/gtest.h>

#include "base/little_endian.h"
#include "cli/debug_strip.h"
#include "cli/pe_image.h"
#include "cli/toolchain_folders.h"
#include "synthetic_pe.h"

using namespace korval;
using namespace korval::test;

namespace {

constexpr size_t coff = 0x44;
constexpr size_t optional = coff + 20;

// A linked DLL whose second, last section is ".debug_x" (debugging data: readable, discardable), with a
// COFF symbol table of one symbol and an empty string table behind it, as mingw-w64's runtime DLLs end.
std::vector<uint8_t> dllWithDebugSection() {
  std::vector<uint8_t> image = buildLinkedPe({.trailingContent = std::vector<uint8_t>(3000, 0xAB), .trailingName = ".debug_x"});
  size_t table = optional + loadLittleEndian16(&image[coff + 16]);
  storeLittleEndian32(&image[table + 40 + 36], 0x42100040);
  storeLittleEndian32(&image[coff + 8], static_cast<uint32_t>(image.size()));  // PointerToSymbolTable
  storeLittleEndian32(&image[coff + 12], 1);                                  // NumberOfSymbols
  image.resize(image.size() + 18, 0);
  image.insert(image.end(), {4, 0, 0, 0});
  // SizeOfImage covers the debug section, as ld writes it.
  PeImage pe = parsePeImage(image);
  storeLittleEndian32(&image[optional + 56], (pe.sections[1].virtualAddress + pe.sections[1].virtualSize + 0xFFF) & ~0xFFFu);
  return image;
}

}  // namespace

TEST(DebugStrip, DropsTrailingDebugSectionsAndTheSymbolTable) {
  std::vector<uint8_t> image = dllWithDebugSection();
  std::optional<std::vector<uint8_t>> stripped = withoutDebugSections(image);
  ASSERT_TRUE(stripped);
  PeImage before = parsePeImage(image);
  PeImage after = parsePeImage(*stripped);
  ASSERT_EQ(after.sections.size(), 1u);
  EXPECT_EQ(stripped->size(), uint64_t{before.sections[0].rawOffset} + before.sections[0].rawSize);
  EXPECT_TRUE(std::equal(stripped->begin() + 0x200, stripped->end(), image.begin() + 0x200)) << "the kept section's data";
  EXPECT_EQ(after.symbolTableOffset, 0u);
  EXPECT_EQ(after.symbolCount, 0u);
  EXPECT_EQ(after.sizeOfImage, 0x2000u) << "where the one section left ends in memory";
  EXPECT_TRUE(imageLayoutFaults(*stripped, after).empty());
  EXPECT_EQ(loadLittleEndian32(&(*stripped)[optional + 64]), peChecksum(*stripped, after));
  EXPECT_EQ(exportedNames(*stripped, after), std::vector<std::string>{"run_code"});
  // The freed section header is zeros.
  size_t table = optional + loadLittleEndian16(&image[coff + 16]);
  EXPECT_TRUE(std::all_of(stripped->begin() + static_cast<ptrdiff_t>(table + 40),
                          stripped->begin() + static_cast<ptrdiff_t>(table + 80), [](uint8_t b) { return b == 0; }));
}

TEST(DebugStrip, KeepsWholeWhatItCannotSafelyShorten) {
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>& image);
  };
  const Case cases[] = {
      {"nothing to drop", [](std::vector<uint8_t>& image) { image = buildLinkedPe({}); }},
      {"signed: a certificate table", [](std::vector<uint8_t>& image) {
         storeLittleEndian32(&image[optional + 112 + 8 * 4], static_cast<uint32_t>(image.size()));
         storeLittleEndian32(&image[optional + 112 + 8 * 4 + 4], 8);
         image.resize(image.size() + 8, 0);
       }},
      {"data behind the symbol table", [](std::vector<uint8_t>& image) { image.resize(image.size() + 4096, 0x5A); }},
      {"a data directory in the debug section", [](std::vector<uint8_t>& image) {
         PeImage pe = parsePeImage(image);
         storeLittleEndian32(&image[optional + 112 + 8 * 6], pe.sections[1].virtualAddress);  // the debug directory
         storeLittleEndian32(&image[optional + 112 + 8 * 6 + 4], 28);
       }},
      {"a debug section that is code", [](std::vector<uint8_t>& image) {
         size_t table = optional + loadLittleEndian16(&image[coff + 16]);
         storeLittleEndian32(&image[table + 40 + 36], 0x60000020);
         storeLittleEndian32(&image[coff + 8], 0);
         storeLittleEndian32(&image[coff + 12], 0);
       }},
      {"a 32-bit image", [](std::vector<uint8_t>& image) { image = buildPe({.magic = 0x10B, .trailingContent = {1}, .trailingName = ".debug_x"}); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = dllWithDebugSection();
    c.change(image);
    EXPECT_FALSE(withoutDebugSections(image)) << c.name;
  }
}

TEST(ToolchainHint, NamesTheFolderAndTheExactOption) {
  EXPECT_EQ(toolchainHint({}, "program"), "");
  EXPECT_EQ(toolchainHint({"/usr/lib/gcc/x86_64-w64-mingw32/12-posix"}, "program"),
            "; an installed mingw-w64 compiler keeps it in /usr/lib/gcc/x86_64-w64-mingw32/12-posix: add --dll-path "
            "/usr/lib/gcc/x86_64-w64-mingw32/12-posix (a runtime DLL must come from the compiler that built the program)");
  EXPECT_EQ(toolchainHint({"/usr/lib/gcc/x86_64-w64-mingw32/12-posix", "/usr/lib/gcc/x86_64-w64-mingw32/12-win32"}, "library"),
            "; installed mingw-w64 compilers keep it in /usr/lib/gcc/x86_64-w64-mingw32/12-posix and "
            "/usr/lib/gcc/x86_64-w64-mingw32/12-win32: add the --dll-path of the compiler that built the library "
            "(--dll-path /usr/lib/gcc/x86_64-w64-mingw32/12-posix or --dll-path /usr/lib/gcc/x86_64-w64-mingw32/12-win32)");
  EXPECT_EQ(shellArgument("C:/MinGW Tools/bin"), "'C:/MinGW Tools/bin'");
  EXPECT_EQ(shellArgument("/it's"), "'/it'\\''s'");
}
