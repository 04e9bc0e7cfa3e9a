// A packed application with its payload block damaged in many ways, each variant run as a user would
// run it: the block cut short at many points, single bytes changed at many offsets of the header, the
// frame header, the block headers and contents of the frame, the padding and the trailer.
//
// The variants are made here, at test time, by patching a copy of one packed launcher: a byte of the
// block in its .payload section, or the block's length, which the launcher takes from that section's
// virtual size. What each variant must do is known beforehand by reading its block with the
// launcher's own reader (payload/stream_reader.cpp and record_reader.cpp, linked into this test, with
// a failWithMessage that throws instead of exiting):
//  - the reader fails: the launcher ends with exit status 2 and exactly that message on stdout;
//  - the reader gets the original files: the application runs and nothing is left;
//  - the reader gets other bytes (damage the format cannot see): the parent must still get to its end
//    and remove its directory; what the damaged application then does is its own affair, but the
//    launcher's part must not crash. A changed name or size may also end in the launcher's message
//    about a file it cannot write. The reader, like the launcher, checks the frame's content checksum
//    after the end marker, so with the packer's checksummed frames this case never happens.
// And whatever the damage, no run may hang or write anything outside its own target directory.
//
// The sweep is short in ./dev test; KORVAL_LONG_TESTS=1 (./dev test --long) runs it in full.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/image_sections.h"
#include "payload/format.h"
#include "payload/record_reader.h"
#include "payload/stream_reader.h"
#include "process_runner.h"
#include "reliability_support.h"

// libzstd's own XXH64, which its decoder checks frames with.
extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

// The shared reader reports a damaged block here; in the launcher this prints and exits.
struct ReaderFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void failWithMessage(const char* message) {
  throw ReaderFailure(message);
}

namespace {

bool longSweep() {
  wchar_t value[8];
  DWORD n = GetEnvironmentVariableW(L"KORVAL_LONG_TESTS", value, 8);
  return n == 1 && value[0] == L'1';
}

uint32_t u32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}
uint64_t u64(const std::vector<uint8_t>& bytes, size_t at) {
  return u32(bytes, at) | (static_cast<uint64_t>(u32(bytes, at + 4)) << 32);
}

struct Record {
  std::wstring name;
  std::string content;
  bool operator==(const Record&) const = default;
};

// What the launcher's own reader makes of a block.
struct Reading {
  std::string failure;  // the message, or empty when the end marker was reached
  std::vector<Record> records;
};

Reading readBlock(const uint8_t* block, uint64_t length) {
  Reading reading;
  PayloadStream stream;
  try {
    openPayloadStreamOver(stream, block, length);
    for (;;) {
      WideUnit name[recordNameCapacity];
      if (readRecordName(stream, name) == 0) {
        finishPayloadStream(stream);
        break;
      }
      Record record{name, {}};
      uint64_t size = readRecordSize(stream);
      char chunk[32768];
      while (size > 0) {
        size_t count = size < sizeof chunk ? static_cast<size_t>(size) : sizeof chunk;
        readPayload(stream, chunk, count);
        record.content.append(chunk, count);
        size -= count;
      }
      reading.records.push_back(record);
    }
  } catch (const ReaderFailure& failure) {
    reading.failure = failure.what();
  }
  closePayloadStream(stream);
  return reading;
}

// The packed launcher and where its block and the block's length are.
struct Launcher {
  std::vector<uint8_t> image;
  size_t blockOffset = 0;       // in the file
  uint64_t blockLength = 0;
  uint64_t blockCapacity = 0;   // the payload section's stored bytes: a forged block must fit in them
  size_t lengthOffset = 0;      // of the payload section's 4-byte virtual size (the block's length), in the file
  uint64_t frameLength = 0;
  std::vector<size_t> blockHeaders;  // offsets of the frame's block headers, in the block
  Reading original;
};

struct Section {
  std::string name;
  size_t rawOffset, rawSize;
  size_t headerOffset;  // of the section header, in the file
};

std::vector<Section> sectionsOf(const std::vector<uint8_t>& image) {
  std::vector<Section> sections;
  size_t pe = u32(image, 0x3C);
  size_t count = image[pe + 6] | (image[pe + 7] << 8);
  size_t optional = image[pe + 20] | (image[pe + 21] << 8);
  size_t table = pe + 24 + optional;
  for (size_t i = 0; i < count; ++i) {
    size_t at = table + 40 * i;
    std::string name(reinterpret_cast<const char*>(&image[at]), strnlen(reinterpret_cast<const char*>(&image[at]), 8));
    sections.push_back({name, u32(image, at + 20), u32(image, at + 16), at});
  }
  return sections;
}

Launcher loadLauncher(const std::wstring& path) {
  Launcher launcher;
  launcher.image = readWholeFile(path);
  const std::vector<uint8_t>& image = launcher.image;
  for (const Section& section : sectionsOf(image)) {
    if (section.name == PAYLOAD_SECTION_NAME) {
      launcher.blockOffset = section.rawOffset;
      launcher.blockCapacity = section.rawSize;
      launcher.lengthOffset = section.headerOffset + 8;
    }
  }
  const uint8_t* block = image.data() + launcher.blockOffset;
  EXPECT_EQ(memcmp(block, payloadHeader, 3), 0) << "no block at the start of the payload section";

  // The frame: magic, header descriptor (0x04: with the content checksum) and window descriptor, then
  // blocks, each with a 3-byte header (last flag, type, size); an RLE block carries one byte whatever
  // its size; then the 4-byte checksum.
  size_t at = payloadHeaderSize + 6;
  for (;;) {
    launcher.blockHeaders.push_back(at);
    uint32_t header = block[at] | (block[at + 1] << 8) | (block[at + 2] << 16);
    size_t type = (header >> 1) & 3, size = header >> 3;
    at += 3 + (type == 1 ? 1 : size);
    if (header & 1) break;
  }
  if (block[payloadHeaderSize + 4] & payloadChecksumFlag) at += 4;
  launcher.frameLength = at - payloadHeaderSize;
  launcher.blockLength = at + payloadPaddingSize + payloadTrailerSize;
  EXPECT_EQ(u64(image, launcher.blockOffset + launcher.blockLength - 8), launcher.blockLength - 8) << "trailer";

  // The launcher takes the block's length from the section's virtual size.
  EXPECT_EQ(u32(image, launcher.lengthOffset), launcher.blockLength) << "the section's virtual size";
  launcher.original = readBlock(block, launcher.blockLength);
  EXPECT_EQ(launcher.original.failure, "");
  return launcher;
}

// One damaged variant: the block cut to length, and the byte at offset (in the block) XORed with mask.
struct Damage {
  std::string where;
  uint64_t length;
  size_t offset = 0;
  uint8_t mask = 0;
};

// The three parts of the sweep, each a test of its own, so that each stays well inside a test's time
// limit in the full sweep.
enum class Part { cuts, structure, content };

std::vector<Damage> damages(const Launcher& launcher, bool full, Part part) {
  std::vector<Damage> list;
  const uint64_t blockLength = launcher.blockLength;
  const size_t frameEnd = payloadHeaderSize + launcher.frameLength;
  std::mt19937 random(20261213);
  auto anywhere = [&](size_t from, size_t to) {
    return from + std::uniform_int_distribution<size_t>(0, to - from - 1)(random);
  };
  auto cut = [&](const std::string& where, uint64_t length) {
    if (part == Part::cuts) list.push_back({where, length});
  };
  auto flip = [&](const std::string& where, size_t offset, std::vector<uint8_t> masks) {
    if (!full) masks.resize(1);
    bool content = where == "frame content";
    if (part != (content ? Part::content : Part::structure)) return;
    for (uint8_t mask : masks) list.push_back({where, blockLength, offset, mask});
  };

  // Cut short: inside the header, the frame header, at and around every block boundary, in the
  // padding and the trailer.
  for (uint64_t length : {0, 1, 2, 3, 5, 7, 8, 9, 11}) cut("cut in the header", length);
  for (size_t header : launcher.blockHeaders) {
    cut("cut at a block header", header);
    cut("cut in a block header", header + 2);
    if (full) cut("cut after a block header", header + 3);
  }
  cut("cut before the frame's last byte", frameEnd - 1);
  cut("cut at the frame's end", frameEnd);
  cut("cut in the padding", frameEnd + 1);
  cut("cut before the trailer", blockLength - 8);
  cut("cut in the trailer", blockLength - 1);
  for (int i = 0; i < (full ? 150 : 4); ++i) cut("cut in the frame", anywhere(payloadHeaderSize, frameEnd));

  // Changed bytes.
  for (size_t i = 0; i < 3; ++i) flip("header", i, {0x01, 0x20, 0xFF});
  for (size_t i = 3; i < 7; ++i) flip("frame magic", i, {0x80, 0x01, 0xFF});
  flip("frame header descriptor", 7, {0x04, 0x20, 0x01, 0x03, 0xC0, 0x08});  // checksum, single segment, dictionary, size
  flip("window descriptor", 8, {0x10, 0x08, 0x80, 0x07, 0xFF});
  for (size_t header : launcher.blockHeaders) {
    // Last flag, type (raw, RLE, compressed, reserved), size.
    for (size_t i = 0; i < 3; ++i) flip("block header", header + i, i == 0 ? std::vector<uint8_t>{0x06, 0x01, 0x02, 0x04, 0x08, 0x80}
                                                                          : std::vector<uint8_t>{0x01, 0x10, 0x80, 0xFF});
    for (size_t i = 3; i < (full ? 24u : 5u); ++i) flip("block start", header + i, {0x01, 0x80, 0xFF});
  }
  for (size_t i = frameEnd - (full ? 8 : 1); i < frameEnd; ++i) flip("frame end", i, {0x01, 0xFF});
  for (size_t i = frameEnd; i < frameEnd + (full ? 2 : 1); ++i) flip("padding", i, {0x01, 0x80, 0xFF});
  for (size_t i = blockLength - 8; i < blockLength; i += full ? 1 : 7) flip("trailer", i, {0xFF});
  for (int i = 0; i < (full ? 700 : 10); ++i) {
    flip("frame content", anywhere(payloadHeaderSize + 9, frameEnd), {static_cast<uint8_t>(1u << (i % 8))});
  }
  return list;
}

struct Tally {
  int runs = 0, reported = 0, ranUnchanged = 0, ranChanged = 0, applicationFailed = 0, applicationHung = 0;
  int crashes = 0, hangs = 0, filesOutside = 0, directoriesLeft = 0, directoriesLeftByReport = 0;
  std::vector<std::string> problems;
};

bool crashStatus(DWORD status) {
  return status >= 0xC0000000u || status == 3;  // an exception, or the C runtime's abort
}

bool isLauncherMessage(const std::string& out, const std::string& err) {
  for (const char* message :
       {"Error, couldn't find attached data header.\r\n", "Error, couldn't decode attached data.\r\n",
        "Error, couldn't allocate memory.\r\n", "Error, DLL entry point not found.\r\n"}) {
    if (out == message && err.empty()) return true;
  }
  for (const char* start : {"Error, failed to open '", "Error, couldn't unpack file to target path. ([Error ",
                            "Error, load DLL. ([Error "}) {
    if (out.empty() && err.rfind(start, 0) == 0 && err.find('\n') == err.size() - 1) return true;
  }
  return false;
}

void runVariant(const Launcher& launcher, const Damage& damage, int index, ScratchTemp& scratch,
                std::map<std::wstring, uint64_t>* baseline, Tally* tally) {
  std::vector<uint8_t> image = launcher.image;
  for (int i = 0; i < 4; ++i) image[launcher.lengthOffset + i] = static_cast<uint8_t>(damage.length >> (8 * i));
  if (damage.mask != 0) image[launcher.blockOffset + damage.offset] ^= damage.mask;
  Reading reading = readBlock(image.data() + launcher.blockOffset, damage.length);

  char label[160];
  snprintf(label, sizeof label, "#%d %s: length %llu, offset %zu ^ 0x%02X", index, damage.where.c_str(),
           static_cast<unsigned long long>(damage.length), damage.offset, damage.mask);
  auto problem = [&](const std::string& what, const ProcessResult& r) {
    char status[16];
    snprintf(status, sizeof status, "0x%lX", r.exitCode);
    tally->problems.push_back(std::string(label) + ": " + what + " (status " + status + ")\n  stdout: " +
                              r.out.substr(0, 300) + "\n  stderr: " + r.err.substr(0, 300));
  };

  std::wstring exe = scratch.exe() + L"\\variant" + std::to_wstring(index) + L".exe";
  ASSERT_TRUE(writeWholeFile(exe, image));
  ProcessRun run = scratch.run(exe, joinCommandLine({exe, L"--exit", L"0"}));
  run.timeoutMs = 20000;
  int alive = 0;
  ProcessResult r = runInJob(scratch, run, &alive);
  ++tally->runs;
  ASSERT_TRUE(r.started) << label << ": " << r.startError;

  // Everything the run left: inside its own target directory, or outside it.
  std::wstring ownDirectory = L"temp\\onefile_" + std::to_wstring(r.processId) + L"_";
  std::wstring leftDirectory;
  for (const std::wstring& entry : newEntries(*baseline, scratch.snapshot())) {
    if (entry.rfind(L"exe\\", 0) == 0) continue;
    if (entry.rfind(ownDirectory, 0) == 0) {
      size_t end = entry.find(L'\\', 5);
      leftDirectory = entry.substr(0, end);
      continue;
    }
    ++tally->filesOutside;
    problem("wrote outside its target directory: " + narrow(entry), r);
  }
  bool left = !leftDirectory.empty();
  if (left && !removeTree(scratch.root() + L"\\" + leftDirectory)) {
    problem("left a directory that cannot be removed: " + narrow(leftDirectory), r);
  }
  DeleteFileW(exe.c_str());
  *baseline = scratch.snapshot();

  bool sameFiles = reading.failure.empty() && reading.records == launcher.original.records;
  if (r.timedOut) {
    // A parent waits for its child without a time limit, as designed; a damaged application may never
    // return. The launcher's own part must end.
    if (reading.failure.empty() && !sameFiles && alive >= 2) {
      ++tally->applicationHung;
    } else {
      ++tally->hangs;
      problem("did not end (" + std::to_string(alive) + " processes left)", r);
    }
    return;
  }
  if (!reading.failure.empty()) {
    // The reader fails: so must the launcher, with the same message and before any child starts;
    // or sooner, at a damaged name before the damage the decoder notices, that it cannot write.
    bool sooner = r.out.empty() && r.err.rfind("Error, failed to open '", 0) == 0 && isLauncherMessage(r.out, r.err);
    if (r.exitCode == 2 && ((r.out == reading.failure + "\r\n" && r.err.empty()) || sooner)) {
      ++tally->reported;
      if (left) ++tally->directoriesLeftByReport;
    } else {
      if (crashStatus(r.exitCode)) ++tally->crashes;
      if (left) ++tally->directoriesLeft;
      problem("expected \"" + reading.failure + "\"", r);
    }
    return;
  }
  if (sameFiles) {
    if (r.exitCode == 0 && r.out.find("argc=3\r\n") != std::string::npos && !left) {
      ++tally->ranUnchanged;
    } else {
      if (crashStatus(r.exitCode)) ++tally->crashes;
      if (left) ++tally->directoriesLeft;
      problem("the files are unchanged, so the application should have run", r);
    }
    return;
  }
  // Other files than packed. A parent that got to its end removed its directory and passed on
  // whatever the damaged application did; one that stopped on the way must have said why.
  if (!left) {
    if (r.exitCode == 0 && r.out.find("argc=3\r\n") != std::string::npos) {
      ++tally->ranChanged;
    } else {
      ++tally->applicationFailed;
    }
  } else if (r.exitCode == 2 && isLauncherMessage(r.out, r.err)) {
    ++tally->reported;
    ++tally->directoriesLeftByReport;
  } else {
    if (crashStatus(r.exitCode)) ++tally->crashes;
    ++tally->directoriesLeft;
    problem("the parent stopped without the launcher's message", r);
  }
}

void sweep(Part part, const char* name) {
  Launcher launcher = loadLauncher(programBeside(L"reliability_sweep_launcher.exe"));
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_GE(launcher.original.records.size(), 4u);
  bool full = longSweep();
  std::vector<Damage> list = damages(launcher, full, part);

  ScratchTemp scratch;
  auto baseline = scratch.snapshot();
  Tally tally;
  DWORD start = GetTickCount();
  for (size_t i = 0; i < list.size(); ++i) runVariant(launcher, list[i], static_cast<int>(i), scratch, &baseline, &tally);
  DWORD seconds = (GetTickCount() - start) / 1000;

  printf("damaged payload sweep, %s (%s, block of %llu bytes, %zu frame blocks, %lu s):\n"
         "  runs %d: reported %d, ran with the packed files %d, ran with changed files %d, "
         "damaged application failed %d, damaged application never returned %d\n"
         "  crashes %d, hangs %d, files outside the target directory %d, directories left %d "
         "(plus %d left by a reported failure)\n",
         name, full ? "full" : "short", static_cast<unsigned long long>(launcher.blockLength),
         launcher.blockHeaders.size(), static_cast<unsigned long>(seconds), tally.runs, tally.reported,
         tally.ranUnchanged, tally.ranChanged, tally.applicationFailed, tally.applicationHung, tally.crashes,
         tally.hangs, tally.filesOutside, tally.directoriesLeft, tally.directoriesLeftByReport);
  fflush(stdout);
  for (const std::string& problem : tally.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(tally.crashes, 0);
  EXPECT_EQ(tally.hangs, 0);
  EXPECT_EQ(tally.filesOutside, 0);
  EXPECT_EQ(tally.directoriesLeft, 0);
  // The frame carries the content checksum, which the parent checks before its child starts: no
  // damage reaches the application, and every reported failure removes what was unpacked.
  EXPECT_EQ(tally.ranChanged + tally.applicationFailed + tally.applicationHung, 0);
  EXPECT_EQ(tally.directoriesLeftByReport, 0);
}

}  // namespace

TEST(DamagedPayload, CutShortBlocksEndInAMessageAndNoneEscapes) {
  sweep(Part::cuts, "blocks cut short");
}

TEST(DamagedPayload, ChangedHeaderAndFrameBytesEndInAMessageOrRunAndNoneEscapes) {
  sweep(Part::structure, "bytes changed in the header, frame header, block headers, padding and trailer");
}

TEST(DamagedPayload, ChangedContentBytesEndInAMessageOrRunAndNoneEscapes) {
  sweep(Part::content, "bytes changed in the frame's blocks");
}

namespace {

constexpr size_t rawBlockSize = 100000;

// A block around any record stream, its frame made of raw blocks (stored, not compressed) of
// rawBlockSize bytes, so that the test can write names that no packer would and knows where each
// byte of the stream lies. With checksum, the frame ends in the content checksum as the packer's do.
std::vector<uint8_t> blockAround(const std::string& stream, bool checksum = false) {
  uint8_t descriptor = checksum ? payloadFrameHeaderDescriptor | payloadChecksumFlag : payloadFrameHeaderDescriptor;
  std::vector<uint8_t> block{payloadHeader[0], payloadHeader[1], payloadHeader[2], 0x28, 0xB5, 0x2F, 0xFD,
                             descriptor, payloadWindowDescriptor};
  size_t at = 0;
  do {
    size_t size = std::min<size_t>(stream.size() - at, rawBlockSize);
    uint32_t header = (at + size == stream.size() ? 1u : 0u) | static_cast<uint32_t>(size << 3);
    block.insert(block.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                               static_cast<uint8_t>(header >> 16)});
    block.insert(block.end(), stream.begin() + at, stream.begin() + at + size);
    at += size;
  } while (at < stream.size());
  if (checksum) {
    // The frame's checksum is the low four bytes of the content's XXH64 with seed 0, little-endian.
    uint64_t hash = ZSTD_XXH64(stream.data(), stream.size(), 0);
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  }
  block.insert(block.end(), {0, 0});
  uint64_t before = block.size();
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<uint8_t>(before >> (8 * i)));
  return block;
}

std::string recordStream(const std::vector<std::pair<std::wstring, std::string>>& records) {
  std::string stream;
  auto unit = [&](wchar_t c) {
    stream.push_back(static_cast<char>(c & 0xFF));
    stream.push_back(static_cast<char>(c >> 8));
  };
  for (const auto& [name, content] : records) {
    for (wchar_t c : name) unit(c);
    unit(0);
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>(static_cast<uint64_t>(content.size()) >> (8 * i)));
    stream += content;
  }
  unit(0);
  return stream;
}

// Writes a copy of launcher carrying block into the scratch and runs it with arguments.
ProcessResult runWithBlock(const Launcher& launcher, const std::vector<uint8_t>& block, const ScratchTemp& scratch,
                           const std::vector<std::wstring>& arguments) {
  EXPECT_LE(block.size(), launcher.blockCapacity) << "does not fit the payload section";
  std::vector<uint8_t> image = launcher.image;
  std::copy(block.begin(), block.end(), image.begin() + static_cast<ptrdiff_t>(launcher.blockOffset));
  for (int i = 0; i < 4; ++i) image[launcher.lengthOffset + i] = static_cast<uint8_t>(block.size() >> (8 * i));
  std::wstring exe = scratch.exe() + L"\\forged.exe";
  EXPECT_TRUE(writeWholeFile(exe, image));
  std::vector<std::wstring> line{exe};
  line.insert(line.end(), arguments.begin(), arguments.end());
  ProcessResult r = runProcess(scratch.run(exe, joinCommandLine(line)));
  DeleteFileW(exe.c_str());
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  return r;
}

// Target directories that a run left in the scratch's %TEMP%, removed as they are counted.
int collectLeftDirectories(const ScratchTemp& scratch) {
  int left = 0;
  for (const std::wstring& name : listDirectory(scratch.path())) {
    ++left;
    removeTree(scratch.path() + L"\\" + name);
  }
  return left;
}

}  // namespace

// One flipped bit anywhere in a checksummed frame (in a name, in the entry library, in a file's
// content, in the last block, in the checksum itself) stops the launcher before the application's
// run_code is ever called, with the decode message, and the unpacked files are removed. The same
// flips in a frame without the checksum mostly go unnoticed: the counts show what the checksum buys.
TEST(PayloadIntegrity, ChecksummedFramesNeverRunDamagedCode) {
  Launcher launcher = loadLauncher(programBeside(L"reliability_roomy_launcher.exe"));
  ASSERT_FALSE(HasFailure());
  const std::string& entryLibrary = launcher.original.records.at(0).content;
  const std::string notes = "Notes of the application, read by nobody, damaged by the test.";
  std::string stream = recordStream({{L"probe.dll", entryLibrary}, {L"data\\notes.txt", notes}});
  const size_t secondName = 2 * (wcslen(L"probe.dll") + 1) + 8 + entryLibrary.size();
  const size_t notesAt = secondName + 2 * (wcslen(L"data\\notes.txt") + 1) + 8;
  // Where a stream byte lies in the block: behind the block header, the frame header and one raw
  // block header per started block.
  auto blockOffset = [](size_t streamOffset) { return 9 + 3 * (streamOffset / rawBlockSize + 1) + streamOffset; };
  struct Case {
    const char* where;
    size_t streamOffset;  // the byte flipped; SIZE_MAX: the frame's last byte
  };
  const Case cases[] = {
      {"the first name", 0},
      {"the entry library's headers", 2 * 10 + 8 + 0x40},
      {"the middle of the entry library", 2 * 10 + 8 + entryLibrary.size() / 2},
      {"a later name", secondName + 2},
      {"a file's content", notesAt + 5},
      {"the last block's end marker", stream.size() - 1},
      {"the frame's last byte", SIZE_MAX},
  };
  ScratchTemp scratch;
  int plainRuns = 0, plainRanDamaged = 0;
  for (bool checksum : {true, false}) {
    std::vector<uint8_t> good = blockAround(stream, checksum);
    {
      SCOPED_TRACE(checksum ? "undamaged, with checksum" : "undamaged, without checksum");
      ProcessResult r = runWithBlock(launcher, good, scratch, {L"--exit", L"7"});
      EXPECT_EQ(r.exitCode, 7u) << r.out << r.err;
      EXPECT_EQ(collectLeftDirectories(scratch), 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.where) + (checksum ? ", with checksum" : ", without checksum"));
      std::vector<uint8_t> damaged = good;
      size_t at = c.streamOffset == SIZE_MAX ? good.size() - payloadPaddingSize - payloadTrailerSize - 1
                                             : blockOffset(c.streamOffset);
      ASSERT_LT(at, good.size());
      damaged[at] ^= 0x04;
      ProcessResult r = runWithBlock(launcher, damaged, scratch, {L"--exit", L"7"});
      int left = collectLeftDirectories(scratch);
      bool ran = r.out.find("argc=") != std::string::npos;
      if (checksum) {
        EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
        EXPECT_EQ(r.out, "Error, couldn't decode attached data.\r\n") << r.err;
        EXPECT_FALSE(ran) << "run_code ran on damaged files";
        EXPECT_EQ(left, 0) << "the unpacked files were left";
      } else {
        ++plainRuns;
        if (ran) ++plainRanDamaged;
      }
    }
  }
  printf("without the checksum, %d of %d damaged frames reached run_code; with it, none\n", plainRanDamaged,
         plainRuns);
}

// A failed start removes what it unpacked: a file that cannot be written (a directory stands where
// it goes) ends with the launcher's message, status 2 and no tree left.
TEST(PayloadIntegrity, AFileThatCannotBeWrittenLeavesNoTree) {
  Launcher launcher = loadLauncher(programBeside(L"reliability_roomy_launcher.exe"));
  ASSERT_FALSE(HasFailure());
  std::string stream = recordStream({{L"probe.dll", launcher.original.records.at(0).content},
                                     {L"d\\inner.txt", "the directory d comes first"},
                                     {L"d", "a file where the directory stands"}});
  ScratchTemp scratch;
  ProcessResult r = runWithBlock(launcher, blockAround(stream, true), scratch, {});
  EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error, failed to open '", 0), 0u) << r.err;
  // The two records go to different writers: whichever comes first makes its entry, and the other's
  // is the file that cannot be written.
  EXPECT_TRUE(r.err.find("\\d' for writing.\r\n") != std::string::npos ||
              r.err.find("\\d\\inner.txt' for writing.\r\n") != std::string::npos)
      << r.err;
  EXPECT_EQ(collectLeftDirectories(scratch), 0) << "the unpacked files were left";
}

// Names that the format does not allow and no packer writes, but that a damaged or forged block can
// hold: each ends in the decode message before anything is created, and none leads a file out of the
// target directory, onto a device, another drive or an alternate stream. Ordinary names in a forged
// block still run.
TEST(DamagedPayload, ForgedNamesAreRefusedAndNeverLeadOutOfTheTargetDirectory) {
  Launcher launcher = loadLauncher(programBeside(L"reliability_roomy_launcher.exe"));
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(launcher.original.records.empty());
  const std::string& entryLibrary = launcher.original.records[0].content;
  struct Case {
    std::wstring name;
    bool runs;
  };
  const Case cases[] = {
      {L"..\\escaped.txt", false},    {L"a\\..\\..\\escaped.txt", false}, {L"a/../../escaped.txt", false},
      {L"..", false},                 {L"\\escaped.txt", false},          {L"a\\\\..\\..\\escaped.txt", false},
      {L".\\..\\escaped.txt", false}, {L"C:escaped.txt", false},         {L"..\\..\\..\\..\\escaped", false},
      {L"C:\\escaped.txt", false},    {L"sub\\NUL.txt", false},           {L"CON", false},
      {L"x.txt:hidden", false},       {L"a/b.txt", false},                {L"trailing.", false},
      {L"... \\x.txt", false},        {L"tab\there", false},
      {L"data\\ordinary.txt", true},  {L"caf\u00e9\\\u0434\u043e\u043c.txt", true}, {L"CONSOLE.txt", true},
  };
  ScratchTemp scratch;
  auto baseline = scratch.snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    // After the entry library, and for the refused names also as the entry library itself.
    for (bool first : {false, true}) {
      if (first && c.runs) continue;
      std::vector<std::pair<std::wstring, std::string>> records;
      if (!first) records.push_back({L"probe.dll", entryLibrary});
      records.push_back({c.name, "forged"});
      std::vector<uint8_t> block = blockAround(recordStream(records));
      ASSERT_LE(block.size(), launcher.blockCapacity) << "does not fit the payload section";
      std::vector<uint8_t> image = launcher.image;
      std::copy(block.begin(), block.end(), image.begin() + launcher.blockOffset);
      for (int i = 0; i < 4; ++i) image[launcher.lengthOffset + i] = static_cast<uint8_t>(block.size() >> (8 * i));

      std::wstring exe = scratch.exe() + L"\\forged.exe";
      ASSERT_TRUE(writeWholeFile(exe, image));
      ProcessResult r = runProcess(scratch.run(exe, joinCommandLine({exe, L"--exit", L"5"})));
      ASSERT_TRUE(r.started);
      EXPECT_FALSE(r.timedOut);
      if (c.runs) {
        EXPECT_EQ(r.exitCode, 5u) << r.out << r.err;
        EXPECT_EQ(listDirectory(scratch.path()), std::vector<std::wstring>{}) << "the tree was left";
      } else {
        EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
        EXPECT_EQ(r.out, "Error, couldn't decode attached data.\r\n") << r.err;
        EXPECT_EQ(r.out.find("argc="), std::string::npos) << "the application ran";
      }
      std::wstring ownDirectory = L"temp\\onefile_" + std::to_wstring(r.processId) + L"_";
      for (const std::wstring& entryPath : newEntries(baseline, scratch.snapshot())) {
        if (entryPath.rfind(L"exe\\", 0) == 0) continue;
        EXPECT_EQ(entryPath.rfind(ownDirectory, 0), 0u) << "wrote " << narrow(entryPath) << "\n" << r.out << r.err;
      }
      for (const std::wstring& left : listDirectory(scratch.path())) removeTree(scratch.path() + L"\\" + left);
      removeTree(scratch.root() + L"\\escaped.txt");
      DeleteFileW(exe.c_str());
      baseline = scratch.snapshot();
    }
  }
}
