// The host tool end to end: what a user sees on stdout, stderr and in the exit status, and what is
// left on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "base/image_sections.h"
#include "base/little_endian.h"
#include "cli/launcher_image.h"
#include "cli/tree_command.h"
#include "record_name_cases.h"
#include "synthetic_pe.h"
#include "test_blocks.h"

using namespace korval;
using namespace korval::test;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class Tool : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& arguments) {
    std::string command = shellQuoted(KORVAL_TOOL);
    for (const std::string& argument : arguments) command.append(" ").append(shellQuoted(argument));
    fs::path out = scratch.root() / "stdout", err = scratch.root() / "stderr";
    command.append(" >").append(shellQuoted(out.string())).append(" 2>").append(shellQuoted(err.string()));
    command.append(" </dev/null");
    int raw = std::system(command.c_str());
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return ToolRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  }

  // An application tree with what the format must carry: nesting, non-ASCII names, empty files.
  fs::path makeApplication() {
    fs::path app = work.root() / "app";
    auto put = [&](const std::string& relative, const std::string& content) {
      fs::create_directories((app / relative).parent_path());
      std::ofstream(app / relative, std::ios::binary) << content;
    };
    put("hello.dll", pattern(70000));
    put("lib/dep.dll", pattern(1234, 2));
    put("data/\xc3\xa9t\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", "caf\xc3\xa9\n");
    put("data/empty.txt", "");
    put("a/b/c/d/deep.bin", pattern(32769, 3));
    return app;
  }

  fs::path path(const std::string& name) { return work.root() / name; }

  // The raw block of a directory, written by the block writer as pack writes it into a launcher: for
  // list, extract and verify, which take a launcher or a raw block.
  fs::path writeBlockOf(const fs::path& directory, const std::string& entry, const std::string& name,
                        BlockOptions options = {.level = 3}) {
    writeBlockFile(planDirectory(directory, entry), path(name), options);
    return path(name);
  }

  // pack with the launcher image (and the default icon and manifest) taken from a folder of the
  // test's own holding a minimal image that the tool can extend, as pack extends the real one: for a
  // host test of a pack that goes ahead, without the Windows build's image.
  ToolRun packWithSyntheticImage(std::vector<std::string> arguments) {
    fs::path files = scratch.root() / "launcher-files";
    if (!fs::exists(files)) {
      fs::create_directories(files);
      writeBytes(files / "launcher.exe",
                 buildLinkedPe({.characteristics = 0x22, .sectionName = ".text", .exports = {}, .sectionContent = {1}}));
      fs::copy_file(fs::path(KORVAL_SOURCE_ROOT) / "resources/korval.ico", files / "korval.ico");
      fs::copy_file(fs::path(KORVAL_SOURCE_ROOT) / "resources/launcher.manifest", files / "launcher.manifest");
    }
    arguments.insert(arguments.begin(), "pack");
    setenv("KORVAL_ONEFILE_LIB_DIR", files.c_str(), 1);
    ToolRun result = run(arguments);
    unsetenv("KORVAL_ONEFILE_LIB_DIR");
    return result;
  }

  void expectOneLineFailure(const ToolRun& result) {
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("korval-onefile: ", 0), 0u) << result.err;
  }

  TemporaryTree scratch;
  TemporaryTree work;
};

}  // namespace

TEST_F(Tool, ListExtractAndVerifyOfARawBlockRoundTrip) {
  fs::path app = makeApplication();
  writeBlockOf(app, "hello.dll", "app.qoz");

  ToolRun list = run({"list", path("app.qoz").string()});
  ASSERT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  std::string first;
  std::getline(lines, first);
  EXPECT_NE(first.find("70000  hello.dll"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("0  data\\empty.txt"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("data\\\xc3\xa9t\xc3\xa9\\r\xc3\xa9sum\xc3\xa9.txt"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("5 files, 104009 bytes"), std::string::npos) << list.out;

  ToolRun verify = run({"verify", path("app.qoz").string()});
  EXPECT_EQ(verify.status, 2) << "hello.dll is no DLL, and verify says so";
  EXPECT_NE(verify.err.find("record 1 is no entry, neither library nor program: it is not a Windows executable"),
            std::string::npos)
      << verify.err;

  ToolRun extract = run({"extract", path("app.qoz").string(), "--to", path("out").string()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(readTree(path("out")), readTree(app));
  EXPECT_TRUE(fs::is_empty(path("out/data").parent_path() / "data" / "empty.txt"));
}

TEST_F(Tool, ListAndVerifyReadALaunchersPayloadSection) {
  std::vector<uint8_t> entry = buildPe({});
  std::string stream = encodeRecords({{u"app.dll", std::string(entry.begin(), entry.end())}, {u"x\\y", "z"}});
  std::vector<uint8_t> block = blockFromStream(stream, BlockOptions{.level = 3});
  writeBytes(path("launcher.exe"), buildLinkedPe({.sectionName = ".payload", .exports = {}, .sectionContent = block}));

  ToolRun list = run({"list", path("launcher.exe").string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("x\\y"), std::string::npos);
  ToolRun verify = run({"verify", path("launcher.exe").string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("OK, 2 files"), std::string::npos) << verify.out;
}

// A launcher cut at its end (a download stopped short) keeps its payload whole, but the system's loader
// refuses it ("Bad EXE format"): verify says so, while list and extract still read what is there. A
// signed launcher's certificate table must be whole too; a wrong SizeOfImage is refused the same way.
TEST_F(Tool, VerifyRefusesALauncherTheLoaderCannotMap) {
  std::vector<uint8_t> entry = buildPe({});
  std::vector<uint8_t> block =
      blockFromStream(encodeRecords({{u"app.dll", std::string(entry.begin(), entry.end())}}), BlockOptions{.level = 3});
  const std::vector<uint8_t> launcher =
      buildLinkedPe({.sectionName = ".payload", .exports = {}, .sectionContent = block,
                     .trailingContent = std::vector<uint8_t>(16384, 0x5A), .trailingDirectory = 2});
  // Signed: a certificate table of 1,000 bytes behind the last section, data directory 4 (a file offset).
  std::vector<uint8_t> signedLauncher = launcher;
  const size_t certificateEntry = 0x58 + 112 + 8 * 4;
  storeLittleEndian32(&signedLauncher[certificateEntry], static_cast<uint32_t>(launcher.size()));
  storeLittleEndian32(&signedLauncher[certificateEntry + 4], 1000);
  signedLauncher.resize(launcher.size() + 1000, 0x33);
  std::vector<uint8_t> wrongSize = launcher;
  storeLittleEndian32(&wrongSize[0x58 + 56], loadLittleEndian32(&wrongSize[0x58 + 56]) - 0x1000);

  writeBytes(path("whole.exe"), launcher);
  writeBytes(path("signed.exe"), signedLauncher);
  for (const char* whole : {"whole.exe", "signed.exe"}) {
    ToolRun verify = run({"verify", path(whole).string()});
    EXPECT_EQ(verify.status, 0) << whole << ": " << verify.err;
  }

  struct Case {
    std::string what;
    std::vector<uint8_t> file;
    const char* says;
  };
  std::vector<Case> cases;
  for (size_t cut : {1, 511, 512, 4096, 16000}) {
    cases.push_back({"cut by " + std::to_string(cut), std::vector<uint8_t>(launcher.begin(), launcher.end() - cut),
                     "section .rsrc ends"});
  }
  cases.push_back({"signed, cut in its certificate table",
                   std::vector<uint8_t>(signedLauncher.begin(), signedLauncher.end() - 100), "the certificate table ends"});
  cases.push_back({"SizeOfImage short of the last section", wrongSize, "SizeOfImage is"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path("bad.exe"), c.file);
    ToolRun verify = run({"verify", path("bad.exe").string()});
    EXPECT_EQ(verify.status, 2) << verify.out;
    EXPECT_NE(verify.err.find(c.says), std::string::npos) << verify.err;
    EXPECT_EQ(verify.out, "");
    ToolRun list = run({"list", path("bad.exe").string()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("app.dll"), std::string::npos) << list.out;
    fs::remove_all(path("out"));
    EXPECT_EQ(run({"extract", path("bad.exe").string(), "--to", path("out").string()}).status, 0);
  }
}

TEST_F(Tool, VerifySaysWhatIsWrongAndWhere) {
  std::vector<uint8_t> entry = buildPe({});
  std::vector<MemoryRecord> records = {{u"app.dll", std::string(entry.begin(), entry.end())}, {u"big", pattern(300000)}};
  std::vector<uint8_t> good = blockFromStream(encodeRecords(records), BlockOptions{.level = 3});

  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    const char* says;
    const char* where = "offset";
  };
  std::vector<uint8_t> trailer = good;
  trailer[trailer.size() - 8] ^= 1;
  std::vector<uint8_t> reserved = good;
  reserved[3 + 6] |= 0x06;
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> header = good;
  header[1] = 'X';
  const std::vector<Case> cases = {
      {"wrong trailer", trailer, "the trailer holds"},
      {"reserved block type", reserved, "couldn't decode attached data"},
      {"truncated block", truncated, "couldn't decode attached data"},
      // Without the block's header it is no block at all: one line, and nothing to point at.
      {"wrong header", header, "it is not a korval-onefile launcher", ""},
      {"bytes after the end marker", blockFromStream(encodeRecords(records) + "junk", BlockOptions{.level = 3}),
       "4 bytes after the end marker"},
      {"a name Windows cannot hold", blockFromStream(encodeRecords({records[0], {u"NUL.txt", "x"}}), BlockOptions{.level = 3}),
       "reserved device name", "record 2"},
      {"no records", blockFromStream(encodeRecords({}), BlockOptions{.level = 3}), "no records", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path("bad.qoz"), c.block);
    ToolRun verify = run({"verify", path("bad.qoz").string()});
    EXPECT_EQ(verify.status, 2);
    EXPECT_NE(verify.err.find(c.says), std::string::npos) << verify.err;
    EXPECT_NE(verify.err.find(c.where), std::string::npos) << "says where: " << verify.err;
  }
}

TEST_F(Tool, ExtractGivesTheLaterOfTwoRecordsWithOneName) {
  writeBytes(path("dup.qoz"), blockFromStream(encodeRecords({{u"a", "x"}, {u"d\\f", "first"}, {u"d\\f", "second"}})));
  ASSERT_EQ(run({"extract", path("dup.qoz").string(), "--to", path("out").string()}).status, 0);
  EXPECT_EQ(readTree(path("out"))["d/f"], "second");
}

TEST_F(Tool, BadInputGetsOneLineStatusTwoAndNoOutput) {
  fs::path app = makeApplication();
  writeBytes(path("escape.qoz"), blockFromStream(encodeRecords({{u"a", "x"}, {u"..\\evil", "x"}})));
  std::vector<uint8_t> damaged = blockFromStream(encodeRecords({{u"a", pattern(100000)}}));
  damaged.resize(damaged.size() / 2);
  writeBytes(path("damaged.qoz"), damaged);
  fs::create_directories(app / "empty");

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string output;  // must not exist afterwards
    const char* says;
  };
  const std::vector<Case> cases = {
      {"missing directory", {"pack", path("nope").string(), "--entry", "x", "-o", path("o.exe").string()}, "o.exe",
       "no such folder"},
      {"missing entry", {"pack", app.string(), "--entry", "nope.dll", "-o", path("o.exe").string()}, "o.exe", "no such entry"},
      {"entry that is no DLL", {"pack", app.string(), "--entry", "hello.dll", "-o", path("o.exe").string()}, "o.exe",
       "x86-64 DLL exporting run_code"},
      {"bad version", {"pack", app.string(), "--entry", "hello.dll", "--version", "1.x", "-o", path("o.exe").string()},
       "o.exe", "version"},
      // Checked before anything else of the pack (the entry here is no DLL at all).
      {"unknown template variable",
       {"pack", app.string(), "--entry", "hello.dll", "--target-dir", "{CACHE_DIR}\\{VENDOR}", "-o", path("o.exe").string()},
       "o.exe", "unknown variable '{VENDOR}'"},
      {"absolute target directory",
       {"pack", app.string(), "--entry", "hello.dll", "--target-dir", "C:\\Apps\\{PRODUCT}", "-o", path("o.exe").string()},
       "o.exe", "absolute path"},
      {"unterminated template reference",
       {"pack", app.string(), "--entry", "hello.dll", "--target-dir", "{TEMP}\\{PRODUCT", "-o", path("o.exe").string()},
       "o.exe", "unterminated reference"},
      {"name leaving the target", {"extract", path("escape.qoz").string(), "--to", path("o").string()}, "o",
       "leaves the directory"},
      {"damaged block", {"extract", path("damaged.qoz").string(), "--to", path("o").string()}, "o",
       "couldn't decode attached data"},
      {"missing file", {"list", path("nope.qoz").string()}, "", "no such file"},
      {"unknown option", {"list", "--frobnicate", path("nope.qoz").string()}, "", "frobnicate"},
      {"level out of range", {"pack", app.string(), "--entry", "hello.dll", "-o", path("o.exe").string(), "--level", "40"},
       "o.exe", "40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun result = run(c.arguments);
    expectOneLineFailure(result);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    if (!c.output.empty()) {
      EXPECT_FALSE(fs::exists(path(c.output)));
    }
    for (const auto& entry : fs::directory_iterator(work.root())) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary left behind: " << entry.path();
    }
  }
}

TEST_F(Tool, EmptyDirectoryIsAWarningNotAFailure) {
  fs::path app = makeApplication();
  writeBytes(app / "app.dll", buildPe({}));
  fs::create_directories(app / "nothing");
  ToolRun packed = packWithSyntheticImage({app.string(), "--entry", "app.dll", "-o", path("app.exe").string(), "--level", "1"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.err.find("warning: empty directory"), std::string::npos) << packed.err;
  EXPECT_TRUE(fs::exists(path("app.exe")));
}

// The launcher refuses these in its unpacker; extract and list refuse them too, naming the record.
TEST_F(Tool, ExtractAndListRefuseTheNamesTheLauncherRefuses) {
  for (const NameCase& c : nameCases()) {
    // An empty name is the end marker itself, and what follows it is the frame's damage.
    if (c.fault == RecordNameFault::none || c.fault == RecordNameFault::emptyName || c.name.size() > 300) continue;
    SCOPED_TRACE(displayName(c.name));
    std::vector<uint8_t> block = blockFromStream(encodeRecords({{u"app.dll", "MZ"}, {c.name, "forged"}}));
    fs::path file = path("forged.block");
    writeBytes(file, block);
    ToolRun extract = run({"extract", file.string(), "--to", (work.root() / "out").string()});
    EXPECT_EQ(extract.status, 2) << extract.err;
    std::string reason = *checkRecordName(c.name);
    EXPECT_NE(extract.err.find(reason), std::string::npos) << extract.err;
    EXPECT_FALSE(fs::exists(work.root() / "out"));
    ToolRun list = run({"list", file.string()});
    EXPECT_EQ(list.status, 2) << list.err;
    EXPECT_NE(list.err.find("record 2 '" + displayName(c.name) + "': " + reason), std::string::npos) << list.err;
    fs::remove(file);
  }
}

// Without --no-checksum the frame ends in the content checksum; with it, the block is byte for byte
// what the tool wrote before checksums existed (fixtures/plain-tree.block, written by that tool from
// fixtures/plain-tree at level 3). The two differ in nothing else: the descriptor's checksum bit, the
// four checksum bytes after the last block, and the trailer that counts them.
TEST_F(Tool, ChecksumIsTheOnlyDifferenceFromThePlainBlock) {
  fs::path tree = fs::path(KORVAL_HOST_FIXTURES) / "plain-tree";
  writeBlockOf(tree, "app.dll", "plain.block", {.level = 3, .checksum = false});
  writeBlockOf(tree, "app.dll", "checked.block", {.level = 3});
  std::vector<uint8_t> before = readBytes(path("plain.block"));
  std::vector<uint8_t> checkedBlock = readBytes(path("checked.block"));
  ASSERT_GT(before.size(), 20u);

  ASSERT_EQ(checkedBlock.size(), before.size() + 4);
  EXPECT_EQ(before[7], 0x00);
  EXPECT_EQ(checkedBlock[7], 0x04);
  size_t frameEnd = before.size() - payloadPaddingSize - payloadTrailerSize;
  std::vector<uint8_t> expected = before;
  expected[7] = 0x04;
  expected.insert(expected.begin() + static_cast<ptrdiff_t>(frameEnd), checkedBlock.begin() + static_cast<ptrdiff_t>(frameEnd),
                  checkedBlock.begin() + static_cast<ptrdiff_t>(frameEnd) + 4);
  storeLittleEndian64(&expected[expected.size() - 8], frameEnd + 4 + payloadPaddingSize);
  EXPECT_TRUE(checkedBlock == expected) << "the checksummed block differs in more than the checksum";

  ToolRun listPlain = run({"list", path("plain.block").string()});
  EXPECT_NE(listPlain.out.find(", no content checksum\n"), std::string::npos) << listPlain.out;
  ToolRun listChecked = run({"list", path("checked.block").string()});
  EXPECT_NE(listChecked.out.find(", content checksum verified\n"), std::string::npos) << listChecked.out;
}

// What earlier versions wrote still reads: a plain block with the 128 MiB window of every frame then,
// and a launcher of version 0.1, linked with its payload as a section of the linker's.
TEST_F(Tool, BlocksAndLaunchersOfEarlierVersionsStillRead) {
  fs::path block = fs::path(KORVAL_HOST_FIXTURES) / "plain-tree.block";
  ASSERT_EQ(readBytes(block)[8], 0x88);
  ToolRun listBlock = run({"list", block.string()});
  EXPECT_EQ(listBlock.status, 0) << listBlock.err;
  EXPECT_NE(listBlock.out.find(", no content checksum\n"), std::string::npos) << listBlock.out;

  fs::path launcher = fs::path(KORVAL_HOST_FIXTURES) / "launcher-0.1.exe";
  ToolRun list = run({"list", launcher.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "        4096  tiny.dll\n"
            "           6  data\\caf\xc3\xa9.txt\n"
            "           6  data\\hello.txt\n"
            "3 files, 4108 bytes, content checksum verified\n");
  ToolRun verify = run({"verify", launcher.string()});
  EXPECT_EQ(verify.status, 0) << verify.err;
  ToolRun extract = run({"extract", launcher.string(), "--to", path("old").string()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(readBytes(path("old") / "data" / "hello.txt"), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o', '\n'}));
  EXPECT_EQ(fs::file_size(path("old") / "tiny.dll"), 4096u);
}

// pack starts from the launcher image beside the tool. One that it cannot extend safely is refused in
// one line naming it, and no output is written.
TEST_F(Tool, PackRefusesALauncherImageItCannotExtend) {
  fs::path app = path("app");
  fs::create_directories(app);
  std::vector<uint8_t> entry = buildPe({});
  std::ofstream(app / "app.dll", std::ios::binary).write(reinterpret_cast<const char*>(entry.data()), entry.size());

  std::vector<uint8_t> signedImage = buildLinkedPe({.characteristics = 0x22, .sectionName = ".text", .exports = {},
                                                    .sectionContent = std::vector<uint8_t>(100, 0xC3)});
  storeLittleEndian32(&signedImage[0x58 + 112 + 8 * 4 + 4], 0x200);  // the certificate table's size
  std::vector<uint8_t> crowded = buildLinkedPe({.characteristics = 0x22, .sectionName = ".text", .exports = {},
                                                .sectionContent = {1}, .trailingContent = {2}});
  std::vector<uint8_t> appended = buildLinkedPe({.characteristics = 0x22, .sectionName = ".text", .exports = {},
                                                 .sectionContent = {1}});
  appended.insert(appended.end(), 16, 0xEE);
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"signed", signedImage, "signed"},
      {"no room for three section headers", crowded, "no room in the headers"},
      {"data appended to it", appended, "after its last section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path files = path(std::string("files-") + c.what);
    fs::create_directories(files);
    std::ofstream(files / "launcher.exe", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    fs::copy_file(fs::path(KORVAL_SOURCE_ROOT) / "resources/korval.ico", files / "korval.ico");
    fs::copy_file(fs::path(KORVAL_SOURCE_ROOT) / "resources/launcher.manifest", files / "launcher.manifest");
    setenv("KORVAL_ONEFILE_LIB_DIR", files.c_str(), 1);
    ToolRun packed = run({"pack", app.string(), "--entry", "app.dll", "-o", path("out.exe").string(), "--level", "1"});
    unsetenv("KORVAL_ONEFILE_LIB_DIR");
    expectOneLineFailure(packed);
    EXPECT_NE(packed.err.find((files / "launcher.exe").string()), std::string::npos) << packed.err;
    EXPECT_NE(packed.err.find(c.reason), std::string::npos) << packed.err;
    EXPECT_EQ(packed.out, "");
    EXPECT_FALSE(fs::exists(path("out.exe")));
    for (const auto& entry : fs::directory_iterator(work.root())) {
      EXPECT_EQ(entry.path().filename().string().rfind(".out.exe", 0), std::string::npos) << "left " << entry.path();
    }
  }
}

// A flipped bit anywhere in a checksummed frame is caught by list, extract and verify, and extract
// leaves nothing behind.
TEST_F(Tool, DamagedChecksummedBlocksAreRefusedWithoutPartialOutput) {
  fs::path tree = fs::path(KORVAL_HOST_FIXTURES) / "plain-tree";
  writeBlockOf(tree, "app.dll", "good.block");
  std::vector<uint8_t> good = readBytes(path("good.block"));
  size_t frameEnd = good.size() - payloadPaddingSize - payloadTrailerSize;
  for (size_t offset : {size_t{12}, good.size() / 2, frameEnd - 5, frameEnd - 1}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> damaged = good;
    damaged[offset] ^= 0x10;
    writeBytes(path("bad.block"), damaged);
    for (const char* command : {"list", "verify"}) {
      ToolRun result = run({command, path("bad.block").string()});
      EXPECT_EQ(result.status, 2) << command << ": " << result.out << result.err;
    }
    ToolRun extract = run({"extract", path("bad.block").string(), "--to", path("out").string()});
    EXPECT_EQ(extract.status, 2) << extract.out << extract.err;
    EXPECT_FALSE(fs::exists(path("out")));
    for (const auto& entry : fs::directory_iterator(work.root())) {
      EXPECT_EQ(entry.path().filename().string().rfind(".out", 0), std::string::npos) << entry.path();
    }
  }
}

TEST_F(Tool, PackRefusesTextTheVersionResourceCannotHold) {
  fs::path app = makeApplication();
  const std::string longest(4096, 'd');
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"quote in the company", {"--company", "Acme \"Best\""}, "the company name may not hold quotes"},
      {"backslash in the copyright", {"--copyright", "C:\\2025"}, "the copyright may not hold"},
      {"control character in the description", {"--description", "two\tcolumns"}, "the description may not hold"},
      {"invalid UTF-8 in the company", {"--company", "Acme \xff"}, "the company name is not valid UTF-8"},
      {"description one unit too long", {"--description", longest + "d"}, "the description is too long for the version resource (4097"},
      // An astral character is two UTF-16 units, which is what the resource stores.
      {"copyright too long in UTF-16 units", {"--copyright", std::string(4095, 'c') + "\xf0\x9f\x98\x80"}, "(4097 UTF-16 units"},
      {"product name too long by default", {"--product", longest + "p"}, "the product name is too long"},
      {"quote in the output's name", {"-o", path("say \"hi\".exe").string()}, "the output's file name may not hold"},
      // At the limit the texts pass, and the pack goes on to find that the entry is no DLL.
      {"longest texts", {"--company", longest, "--description", longest, "--copyright", longest}, "x86-64 DLL exporting run_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {"pack", app.string(), "--entry", "hello.dll"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    if (std::find(arguments.begin(), arguments.end(), "-o") == arguments.end()) {
      arguments.insert(arguments.end(), {"-o", path("o.exe").string()});
    }
    ToolRun result = run(arguments);
    expectOneLineFailure(result);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    for (const auto& entry : fs::directory_iterator(work.root())) {
      EXPECT_EQ(entry.path().filename(), "app") << "written despite the refusal: " << entry.path();
    }
  }
}

TEST_F(Tool, PackHelpListsTheResourceFieldsWithTheirDefaults) {
  ToolRun help = run({"pack", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  for (const char* line : {"--company TEXT", "--description TEXT", "--copyright TEXT",
                           "(default: an entry program's own, else the product name)",
                           "(default: an entry program's own, else none)", "(default: an entry program's own, else 0.0.0.0)",
                           "--product-version TEXT", "as 1.2.3-beta", "--exclude TEXT ...", "--exclude '*.pdb'",
                           "--manifest TEXT", "as --manifest app.manifest", "--require-admin", "--utf8"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << " in\n" << help.out;
  }
}

// Every failure that concerns one file says so in one form, "cannot <command> '<file>': <reason>", with
// the reason of the case and not a reader's words; status 2, one line, nothing written.
TEST_F(Tool, EveryFileErrorNamesTheFileAndTheReason) {
  fs::path app = makeApplication();
  std::ofstream(path("notes.txt")) << "not a launcher\n";
  fs::copy_file("/bin/true", path("program"));
  std::vector<uint8_t> entry = buildPe({});
  std::vector<uint8_t> block = blockFromStream(encodeRecords({{u"app.dll", std::string(entry.begin(), entry.end())}}));
  std::vector<uint8_t> launcher = buildPe({.sectionName = ".payload", .exports = {}, .sectionContent = block});
  writeBytes(path("cut.exe"), std::vector<uint8_t>(launcher.begin(), launcher.begin() + 0x200 + block.size() / 2));
  writeBytes(path("headers.exe"), std::vector<uint8_t>(launcher.begin(), launcher.begin() + 0x100));
  fs::path inApp = app / "hello.dll";

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string file;    // named in the message, as given
    std::string reason;
  };
  const std::string out = path("o.exe").string();
  const std::vector<Case> cases = {
      {"missing icon", {"pack", app.string(), "--entry", "hello.dll", "--icon", "nosuch.ico", "-o", out}, "nosuch.ico",
       "no such file"},
      {"icon that is no icon", {"pack", app.string(), "--entry", "hello.dll", "--icon", path("notes.txt").string(), "-o", out},
       path("notes.txt").string(), "not an icon file"},
      {"list of a missing file", {"list", "nosuch.exe"}, "nosuch.exe", "no such file"},
      {"list of a folder", {"list", app.string()}, app.string(), "it is a folder"},
      {"extract of a device", {"extract", "/dev/null", "--to", path("x").string()}, "/dev/null", "it is a device"},
      {"verify of a device", {"verify", "/dev/null"}, "/dev/null", "it is a device"},
      {"list of a text file", {"list", path("notes.txt").string()}, path("notes.txt").string(),
       "is not a korval-onefile launcher"},
      {"extract of a text file", {"extract", path("notes.txt").string(), "--to", path("x").string()},
       path("notes.txt").string(), "is not a korval-onefile launcher"},
      {"verify of a text file", {"verify", path("notes.txt").string()}, path("notes.txt").string(),
       "is not a korval-onefile launcher"},
      {"verify of a Linux program", {"verify", path("program").string()}, path("program").string(),
       "is not a korval-onefile launcher"},
      {"list of a launcher cut in its payload", {"list", path("cut.exe").string()}, path("cut.exe").string(), "is cut short"},
      {"verify of a launcher cut in its headers", {"verify", path("headers.exe").string()}, path("headers.exe").string(),
       "is cut short"},
      {"pack of a file", {"pack", path("notes.txt").string(), "--entry", "x.dll", "-o", out}, path("notes.txt").string(),
       "it is a file; pack takes the application's folder"},
      {"pack of a missing folder", {"pack", path("nosuch").string(), "--entry", "x.dll", "-o", out},
       path("nosuch").string(), "no such folder"},
      {"absolute entry outside the folder", {"pack", app.string(), "--entry", "/etc/hostname", "-o", out}, "/etc/hostname",
       "give it relative to the folder"},
      {"output inside the folder", {"pack", app.string(), "--entry", "hello.dll", "-o", (app / "app.exe").string()},
       (app / "app.exe").string(), "the output is inside '" + app.string() + "', the folder being packed"},
      {"output inside the folder, by another way", {"pack", app.string(), "--entry", "hello.dll", "-o",
       (app / "lib" / ".." / "app.exe").string()}, (app / "lib" / ".." / "app.exe").string(), "the output is inside"},
      {"entry that is no DLL", {"pack", app.string(), "--entry", "hello.dll", "-o", out}, inApp.string(),
       "not a PE image"},
  };
  auto listing = [&] {
    std::set<fs::path> names;
    for (const auto& entry : fs::recursive_directory_iterator(work.root())) names.insert(entry.path());
    return names;
  };
  const std::set<fs::path> before = listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun result = run(c.arguments);
    expectOneLineFailure(result);
    std::string prefix = "korval-onefile: cannot " + c.arguments[0] + " '" + c.file + "': ";
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << "expected " << prefix << "\ngot " << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_EQ(listing(), before) << "something was written";
  }
}

// An absolute entry inside the folder is the same entry as the relative one.
TEST_F(Tool, AbsoluteEntryInsideTheFolderIsTaken) {
  fs::path app = makeApplication();
  std::vector<uint8_t> entry = buildPe({});
  writeBytes(app / "lib" / "dep.dll", entry);
  ToolRun packed = packWithSyntheticImage({app.string(), "--entry", (app / "lib" / "dep.dll").string(), "-o",
                                           path("a.exe").string(), "--level", "1", "--quiet"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  ToolRun list = run({"list", path("a.exe").string()});
  char first[64];
  snprintf(first, sizeof first, "%12zu  lib\\dep.dll", entry.size());
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')), first) << list.out;
}

// The launcher's own names at the top of a tree: the in-use mark of every per-run tree, the marker of a
// persistent one. An application file there is refused, naming it; the same names lower down are the
// application's own (here the pack then goes on to the entry, which is no DLL).
TEST_F(Tool, PackRefusesAFileUnderTheLaunchersOwnNames) {
  struct Case {
    const char* file;
    const char* targetDir;  // empty: per run
    const char* says;
  } cases[] = {
      {".korval-onefile-in-use", "", "in-use mark"},
      {".KORVAL-ONEFILE-IN-USE", "{CACHE_DIR}\\x", "in-use mark"},
      {".korval-onefile-tree", "{CACHE_DIR}\\x", "keeps its marker"},
      {".korval-onefile-tree", "", "x86-64 DLL exporting run_code"},
      {"sub/.korval-onefile-in-use", "", "x86-64 DLL exporting run_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path app = makeApplication();
    fs::create_directories((app / c.file).parent_path());
    std::ofstream(app / c.file) << "x";
    std::vector<std::string> arguments = {"pack", app.string(), "--entry", "hello.dll", "-o", path("o.exe").string()};
    if (c.targetDir[0] != 0) {
      arguments.push_back("--target-dir");
      arguments.push_back(c.targetDir);
    }
    ToolRun result = run(arguments);
    expectOneLineFailure(result);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("o.exe")));
    fs::remove(app / c.file);
  }
}

// Windows can neither start nor open a program named after a device, whatever its extension, nor one
// whose name ends in a dot or a blank: pack refuses such an output with the rule, before writing anything.
TEST_F(Tool, PackRefusesAnOutputNameWindowsCannotStart) {
  fs::path app = makeApplication();
  std::vector<std::string> names = {"con.exe", "CON", "prn.exe", "aux.txt", "nul.tar.gz", "Nul .exe", "app.exe.",
                                    "app.exe "};
  for (const char* device : {"com", "lpt", "COM", "Lpt"}) {
    for (char digit = '1'; digit <= '9'; ++digit) names.push_back(std::string(device) + digit + ".exe");
  }
  const std::set<fs::path> before(fs::directory_iterator(work.root()), fs::directory_iterator());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ToolRun result = run({"pack", app.string(), "--entry", "hello.dll", "-o", path(name).string()});
    expectOneLineFailure(result);
    EXPECT_EQ(result.err.rfind("korval-onefile: cannot pack '" + path(name).string() + "': ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("may not be CON, PRN, AUX, NUL, COM1 to COM9 or LPT1 to LPT9 with any extension"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(work.root()), fs::directory_iterator()), before);
  }
  // The names that only look alike are fine: the checks above are not a refusal of everything.
  for (const char* name : {"console.exe", "com10.exe", "lpt0.exe", "auxiliary.exe"}) {
    ToolRun result = run({"pack", app.string(), "--entry", "hello.dll", "-o", path(name).string()});
    EXPECT_EQ(result.err.find("LPT1 to LPT9"), std::string::npos) << name << ": " << result.err;
  }
}

// What a user gets wrong on pack's command line is said before any work, naming the file and the way
// out: an entry that differs only in case, an output folder that is missing, a pattern that leaves
// the entry out, a manifest the loader would refuse, a switch that the user's own manifest excludes.
TEST_F(Tool, PackSaysWhatTheUserGotWrongBeforeAnyWork) {
  fs::path app = makeApplication();
  std::ofstream(path("bad.manifest")) << "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                                         "  <trustInfo>\n</assembly>\n";
  std::ofstream(path("good.manifest")) << "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>";
  const std::string out = path("o.exe").string();
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"entry in another case", {"--entry", "HELLO.DLL", "-o", out},
       "cannot pack '" + (app / "HELLO.DLL").string() + "': no such entry (did you mean 'hello.dll'?)"},
      {"entry in another case, deeper", {"--entry", "LIB/Dep.dll", "-o", out}, "(did you mean 'lib\\dep.dll'?)"},
      {"output in a missing folder", {"--entry", "hello.dll", "-o", path("nowhere/deeper/o.exe").string()},
       "cannot pack '" + path("nowhere/deeper/o.exe").string() + "': its folder '" + path("nowhere/deeper").string() +
           "' is missing"},
      {"output in a file's folder", {"--entry", "hello.dll", "-o", path("bad.manifest/o.exe").string()},
       "its folder '" + path("bad.manifest").string() + "' is a file"},
      {"entry excluded", {"--entry", "hello.dll", "--exclude", "*.txt", "--exclude", "HELLO.*", "-o", out},
       "cannot pack '" + (app / "hello.dll").string() + "': --exclude 'HELLO.*' leaves out the entry"},
      {"entry's folder excluded", {"--entry", "lib/dep.dll", "--exclude", "lib/", "-o", out},
       "--exclude 'lib/' leaves out the entry's folder"},
      {"pattern out of the folder", {"--entry", "hello.dll", "--exclude", "../*.dll", "-o", out},
       "cannot pack: --exclude '../*.dll': '..' would leave the folder"},
      {"manifest that is not well-formed", {"--entry", "hello.dll", "--manifest", path("bad.manifest").string(), "-o", out},
       "cannot pack '" + path("bad.manifest").string() +
           "': not a manifest the launcher can carry: line 3, column 1: '</assembly>' closes '<trustInfo>'"},
      {"missing manifest", {"--entry", "hello.dll", "--manifest", "nosuch.manifest", "-o", out},
       "cannot pack 'nosuch.manifest': no such file"},
      {"--utf8 with the user's manifest", {"--entry", "hello.dll", "--manifest", path("good.manifest").string(), "--utf8"},
       "--manifest excludes --utf8"},
      {"--require-admin with the user's manifest",
       {"--entry", "hello.dll", "--require-admin", "--manifest", path("good.manifest").string()}, "excludes"},
      {"product version with a quote", {"--entry", "hello.dll", "--product-version", "1.0 \"beta\"", "-o", out},
       "the product version may not hold quotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {"pack", app.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun result = run(arguments);
    expectOneLineFailure(result);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("o.exe")));
    EXPECT_FALSE(fs::exists(path("nowhere")));
  }
  // --exclude takes one pattern each time: given before DIR, it leaves DIR to be DIR (and the pack goes
  // on to find that the entry is no DLL).
  ToolRun before = run({"pack", "--exclude", "*.txt", app.string(), "--entry", "hello.dll", "-o", out});
  EXPECT_NE(before.err.find("x86-64 DLL exporting run_code"), std::string::npos) << before.err;
}

// extract --to makes the folders above its target that are missing, and takes them away again when
// the extraction fails.
TEST_F(Tool, ExtractMakesTheMissingFoldersAboveItsTarget) {
  writeBytes(path("app.qoz"), blockFromStream(encodeRecords({{u"a.txt", "x"}, {u"d\\b.txt", "y"}})));
  ToolRun extract = run({"extract", path("app.qoz").string(), "--to", path("new/deeper/out").string()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(readTree(path("new/deeper/out")), (std::map<std::string, std::string>{{"a.txt", "x"}, {"d/b.txt", "y"}}));

  std::vector<uint8_t> damaged = blockFromStream(encodeRecords({{u"a", pattern(100000)}}));
  damaged.resize(damaged.size() / 2);
  writeBytes(path("damaged.qoz"), damaged);
  ToolRun failed = run({"extract", path("damaged.qoz").string(), "--to", path("other/deeper/out").string()});
  expectOneLineFailure(failed);
  EXPECT_FALSE(fs::exists(path("other")));
  ToolRun help = run({"extract", "--help"});
  EXPECT_NE(help.out.find("with the folders above it that are missing"), std::string::npos) << help.out;
}

// tree on Linux: the launcher's template with its own values, the user's folders left for the machine
// that runs it; a per-run launcher keeps none; removing is for the Windows tool.
TEST_F(Tool, TreeSaysWhereAPersistentLauncherKeepsItsTree) {
  auto launcher = [&](const std::string& name, const std::vector<std::pair<uint32_t, std::string>>& constants) {
    writeBytes(path(name), buildPe({.sectionName = ".korval", .exports = {}, .sectionContent = constantsRecord(constants)}));
    return path(name).string();
  };
  const std::string identity = "abcdefghijklmnopqrstuvwxyz";
  std::string persistent = launcher("persistent.exe", {{launcherConstantProductName, "My App"},
                                                       {launcherConstantVersionText, "1.2.0.0"},
                                                       {launcherConstantTargetTemplate, "{CACHE_DIR}\\Acme\\{Product}\\{VERSION}"},
                                                       {launcherConstantTreeIdentity, identity}});
  std::string perRun = launcher("per-run.exe", {{launcherConstantProductName, "My App"},
                                                {launcherConstantTargetTemplate, "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"}});

  ToolRun tree = run({"tree", persistent});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out.substr(0, tree.out.find('\n')), "{CACHE_DIR}\\Acme\\My App\\1.2.0.0\\" + identity);
  ToolRun perRunTree = run({"tree", perRun});
  ASSERT_EQ(perRunTree.status, 0) << perRunTree.err;
  EXPECT_EQ(perRunTree.out.rfind("per run: ", 0), 0u) << perRunTree.out;
  ToolRun perRunRemove = run({"tree", "--remove", perRun});
  EXPECT_EQ(perRunRemove.status, 0) << perRunRemove.err;
  EXPECT_EQ(perRunRemove.out.rfind("nothing to remove: per run", 0), 0u) << perRunRemove.out;

  ToolRun remove = run({"tree", "--remove", persistent});
  expectOneLineFailure(remove);
  EXPECT_EQ(remove.err, "korval-onefile: cannot remove the tree of '" + persistent +
                            "': its tree is on the Windows machine that runs it; run korval-onefile.exe tree --remove "
                            "there\n");
  std::ofstream(path("notes.txt")) << "not a launcher\n";
  ToolRun notALauncher = run({"tree", path("notes.txt").string()});
  expectOneLineFailure(notALauncher);
  EXPECT_EQ(notALauncher.err,
            "korval-onefile: cannot find the tree of '" + path("notes.txt").string() + "': it is not a korval-onefile launcher\n");
  writeBytes(path("program.exe"), buildPe({}));
  ToolRun program = run({"tree", path("program.exe").string()});
  expectOneLineFailure(program);
  EXPECT_NE(program.err.find("it is not a korval-onefile launcher (it carries no launcher constants)"), std::string::npos);
}

TEST(TreeTemplate, ExpandsWhatItHasValuesFor) {
  const std::map<std::string, std::string> values = {
      {"CACHE_DIR", "C:\\Users\\me\\AppData\\Local\\"}, {"PRODUCT", "My App"}, {"VERSION", "1.2.0.0"}, {"TEMP", "C:\\T\\\\"}};
  const std::pair<const char*, const char*> cases[] = {
      {"{CACHE_DIR}\\Acme\\{PRODUCT}", "C:\\Users\\me\\AppData\\Local\\Acme\\My App"},
      {"{cache_dir}\\{Version}", "C:\\Users\\me\\AppData\\Local\\1.2.0.0"},
      {"{TEMP}\\x", "C:\\T\\x"},
      {"{HOME}\\{PRODUCT}", "{HOME}\\My App"},
      {"{PROGRAM_DIR}\\cache", "{PROGRAM_DIR}\\cache"},
  };
  for (const auto& [templateText, expanded] : cases) EXPECT_EQ(expandTreeTemplate(templateText, values), expanded);
}

// A delay-loaded DLL that the tree lacks is never collected, only warned of (a missing one fails at its
// first call, not at the start); --strict makes that warning, as every other, an error that writes
// nothing. (mingw-w64's ld leaves the delay-load directory empty; MSVC's link fills it.)
TEST_F(Tool, PackWarnsOfAMissingDelayLoadedDllAndStrictRefusesIt) {
  // A program whose one section holds a delay-load descriptor naming delayed.dll, then a closing one.
  std::vector<uint8_t> table(96, 0);
  storeLittleEndian32(&table[0], 1);                  // attributes: addresses
  storeLittleEndian32(&table[4], 0x1000 + 64);        // the DLL's name
  std::string name = "delayed.dll";
  std::copy(name.begin(), name.end(), table.begin() + 64);
  std::vector<uint8_t> program = buildLinkedPe({.characteristics = 0x22, .sectionName = ".text", .exports = {},
                                                .sectionContent = table});
  storeLittleEndian16(&program[0x58 + 68], 3);                    // a console program
  storeLittleEndian32(&program[0x58 + 112 + 8 * 13], 0x1000);     // the delay-load directory
  storeLittleEndian32(&program[0x58 + 112 + 8 * 13 + 4], 64);
  fs::path app = path("app");
  fs::create_directories(app);
  writeBytes(app / "prog.exe", program);

  ToolRun strict = run({"pack", app.string(), "--entry", "prog.exe", "-o", path("out.exe").string(), "--strict"});
  expectOneLineFailure(strict);
  EXPECT_NE(strict.err.find("'prog.exe' delay-loads delayed.dll, which is not in the folder where the loader looks"),
            std::string::npos)
      << strict.err;
  EXPECT_NE(strict.err.find("(--strict)\n"), std::string::npos) << strict.err;
  EXPECT_FALSE(fs::exists(path("out.exe")));
}
