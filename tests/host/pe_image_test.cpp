#include <gtest/gtest.h>

#include <algorithm>

#include "base/little_endian.h"

#include "cli/payload_file.h"
#include "cli/pe_image.h"
#include "cli/block_writer.h"
#include "record_streams.h"
#include "cli/system_libraries.h"
#include "synthetic_pe.h"

using namespace korval;
using namespace korval::test;

TEST(EntryLibraryCheck, AcceptsOnlyX64DllsExportingRunCode) {
  struct Case {
    const char* what;
    SyntheticPe shape;
    const char* reason;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"x86-64 DLL with run_code", {}, nullptr},
      {"among other exports", {.exports = {"alpha", "run_code", "zeta"}}, nullptr},
      {"32-bit machine", {.machine = 0x14C, .magic = 0x10B}, "not an x86-64 image"},
      {"ARM64", {.machine = 0xAA64}, "not an x86-64 image"},
      {"an executable, not a DLL", {.characteristics = 0x0022}, "not a DLL"},
      {"no run_code", {.exports = {"run", "run_code_", "Run_code"}}, "does not export run_code"},
      {"no export table", {.exports = {}}, "does not export run_code"},
      // run_code declared without extern "C": the plain name is missing, and the hint says why.
      {"mingw's C++ name", {.exports = {"_Z8run_codeiPPwPKw"}}, "only the C++ name '_Z8run_codeiPPwPKw' for it: declare it extern \"C\""},
      {"MSVC's C++ name", {.exports = {"?run_code@@YAHHPEAPEA_WPEB_W@Z"}}, "declare it extern \"C\""},
      {"a namespace's run_code is another function", {.exports = {"_ZN3app8run_codeEiPPwPKw"}}, "does not export run_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> why = checkEntryLibrary(buildPe(c.shape));
    if (c.reason == nullptr) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
  }
}

TEST(EntryLibraryCheck, DamagedImagesGiveAReasonNotACrash) {
  std::vector<uint8_t> image = buildPe({});
  std::string text = "not an image at all";
  EXPECT_TRUE(checkEntryLibrary(std::vector<uint8_t>(text.begin(), text.end())));
  for (size_t cut : {size_t{1}, size_t{0x40}, size_t{0x100}, size_t{0x210}, size_t{0x230}}) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(checkEntryLibrary(std::span(image).first(cut)));
  }
  std::vector<uint8_t> wild = image;
  wild[0x3C] = 0xF0;  // PE header offset past the end
  EXPECT_TRUE(checkEntryLibrary(wild));
}

TEST(LocateBlock, FindsThePayloadSectionByNameAndVirtualSize) {
  std::vector<uint8_t> block = {'Q', 'O', 'Z', 1, 2, 3, 4};
  std::vector<uint8_t> image = buildPe({.sectionName = ".payload", .exports = {}, .sectionContent = block});
  LocatedBlock located = locateBlock("launcher.exe", image);
  EXPECT_TRUE(located.inExecutable);
  EXPECT_EQ(located.fileOffset, 0x200u);
  EXPECT_EQ(std::vector<uint8_t>(located.block.begin(), located.block.end()), block);

  EXPECT_FALSE(locateBlock("launcher.exe", block).inExecutable) << "a raw block is taken whole";
  EXPECT_THROW(locateBlock("launcher.exe", buildPe({})), std::runtime_error) << "no .payload section";
  image.resize(0x202);
  EXPECT_THROW(locateBlock("launcher.exe", image), std::runtime_error) << "section cut off";
}

TEST(LocateBlock, TrimsTheLinkersPaddingOffTheSection) {
  // ld rounds the section's virtual size up to its alignment; the frame says where the block ends.
  std::vector<uint8_t> block = blockFromStream(encodeRecords({{u"a", "x"}}), BlockOptions{.level = 1});
  std::vector<uint8_t> padded = block;
  padded.resize((block.size() + 15) / 16 * 16 + 16, 0);
  LocatedBlock located = locateBlock("launcher.exe", buildPe({.sectionName = ".payload", .exports = {}, .sectionContent = padded}));
  EXPECT_EQ(std::vector<uint8_t>(located.block.begin(), located.block.end()), block);
}

TEST(SystemLibraries, KnownDllsAndApiSetsButNoCompilerRuntime) {
  for (const char* name : {"KERNEL32.dll", "user32.dll", "msvcrt.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                           "ext-ms-win-ntuser-window-l1-1-0.dll", "WS2_32.dll", "winspool.drv"}) {
    EXPECT_TRUE(isSystemLibrary(name)) << name;
  }
  for (const char* name : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "vcruntime140.dll",
                           "msvcp140.dll", "greeting.dll", "kernel32", "api-ms-win"}) {
    EXPECT_FALSE(isSystemLibrary(name)) << name;
  }
}
