// list, extract and verify: reading what a launcher carries with the launcher's own reader.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include <zstd.h>

#include "base/fatal_host.h"
#include "base/little_endian.h"
#include "cli/names.h"
#include "cli/commands.h"
#include "cli/entry_kind.h"
#include "cli/launcher_image.h"
#include "cli/payload_file.h"
#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/tool_error.h"
#include "payload/format.h"
#include "payload/stream_reader.h"

namespace fs = std::filesystem;

namespace korval {

namespace {

std::string where(const PayloadReader& reader) {
  return "record " + std::to_string(reader.recordIndex()) + ", stream offset " + std::to_string(reader.streamOffset());
}

// A checked record name as a relative path: '/' separates on both systems.
fs::path recordPath(std::u16string_view name) {
  std::string text = *utf16ToUtf8(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return pathFromUtf8(text);
}

}  // namespace

int runList(const fs::path& file) {
  MappedFile mapped(file);
  LocatedBlock located = locateBlock(file, mapped.bytes());
  PayloadReader reader(located.block);
  uint64_t files = 0, bytes = 0;
  try {
    while (std::optional<std::u16string> name = reader.nextName()) {
      if (auto why = checkRecordName(*name)) {
        std::fflush(stdout);
        throw FileError(file, "record " + std::to_string(reader.recordIndex()) +
                                 " '" + displayName(*name) + "': " + *why);
      }
      uint64_t size = reader.nextSize();
      reader.skip(size);
      std::printf("%12llu  %s\n", static_cast<unsigned long long>(size), displayName(*name).c_str());
      ++files;
      bytes += size;
    }
    reader.finish();
  } catch (const PayloadError& error) {
    std::fflush(stdout);
    throw FileError(file, std::string(error.what()) + " (" + where(reader) + ")");
  }
  std::printf("%llu files, %llu bytes, %s\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(bytes),
              blockHasChecksum(located.block) ? "content checksum verified" : "no content checksum");
  return 0;
}

namespace {

// The folders above extract's target that do not exist yet, made before the tree and removed again,
// innermost first, when the extraction fails: a failed extract leaves nothing behind.
class MissingParents {
 public:
  explicit MissingParents(const fs::path& target) {
    std::error_code error;
    std::vector<fs::path> missing;
    for (fs::path folder = target.parent_path(); !folder.empty() && !fs::exists(fs::symlink_status(folder, error));
         folder = folder.parent_path()) {
      missing.push_back(folder);
      if (folder == folder.parent_path()) break;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
      if (!fs::create_directory(*folder, error) && error) {
        throw FileError(target, "cannot make the folder " + quotedPath(*folder) + ": " + error.message());
      }
      made_.push_back(*folder);
    }
  }
  ~MissingParents() {
    std::error_code ignored;
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) fs::remove(*folder, ignored);
  }
  void keep() { made_.clear(); }

 private:
  std::vector<fs::path> made_;
};

}  // namespace

int runExtract(const fs::path& file, const fs::path& target) {
  MappedFile mapped(file);
  LocatedBlock located = locateBlock(file, mapped.bytes());

  std::error_code error;
  bool targetExists = fs::exists(fs::symlink_status(target, error));
  if (targetExists && !(fs::is_directory(target, error) && fs::is_empty(target, error))) {
    throw FileError(target, "it exists and is not an empty directory");
  }
  // "out/" names the folder out, whose parent is the current one.
  MissingParents parents(target.has_filename() ? target : target.parent_path());
  // The tree grows in a fresh directory beside the target and takes its name only when complete.
  makeDirectoryBeside(target, [&](const fs::path& staging) {
    PayloadReader reader(located.block);
    std::vector<char> chunk(payloadWindowSize);
    try {
      while (std::optional<std::u16string> name = reader.nextName()) {
        // The launcher's own rule: what it would refuse to create is not created here either.
        if (auto why = checkRecordName(*name)) {
          throw FileError(file, "record '" + displayName(*name) + "': " + *why);
        }
        uint64_t size = reader.nextSize();
        fs::path path = staging / recordPath(*name);
        fs::create_directories(path.parent_path(), error);
        if (error) throw FileError(target, "cannot write '" + displayName(*name) + "': " + error.message());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw FileError(target, "cannot write '" + displayName(*name) + "': " + std::strerror(errno));
        for (uint64_t left = size; left > 0;) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
          reader.read(chunk.data(), want);
          out.write(chunk.data(), static_cast<std::streamsize>(want));
          left -= want;
        }
        out.close();
        if (!out) throw FileError(target, "cannot write '" + displayName(*name) + "': " + std::strerror(errno));
      }
      // Nothing is renamed into place before the whole frame has been checked.
      reader.finish();
    } catch (const PayloadError& failure) {
      throw FileError(file, std::string(failure.what()) + " (" + where(reader) + ")");
    }
  });
  parents.keep();
  return 0;
}

namespace {

// "block offset N", and the file offset too when the block is inside a launcher.
class BlockPlace {
 public:
  explicit BlockPlace(const LocatedBlock& located) : located_(located) {}
  std::string operator()(uint64_t blockOffset) const {
    std::string text = "block offset " + std::to_string(blockOffset);
    if (located_.inExecutable) text += ", file offset " + std::to_string(located_.fileOffset + blockOffset);
    return text;
  }

 private:
  const LocatedBlock& located_;
};

struct RecordPass {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t endMarkerOffset = 0;  // stream offset behind the end marker
  bool complete = false;         // the end marker was reached
};

// What record 1 must be: what a launcher's constants say it starts, or, in a raw block, which no
// constants go with, either kind of entry.
enum class ExpectedEntry { library, program, either };

// Why the entry's bytes cannot be the expected entry, or nullopt.
std::optional<std::string> checkEntry(std::span<const uint8_t> content, ExpectedEntry expected) {
  std::string why;
  std::optional<EntryInfo> entry = classifyEntry(content, &why);
  if (!entry) {
    return std::string(expected == ExpectedEntry::program   ? "record 1 is not an entry program: it is "
                       : expected == ExpectedEntry::library ? "record 1 is not an entry library: it is "
                                                            : "record 1 is no entry, neither library nor program: it is ") +
           why;
  }
  if (expected == ExpectedEntry::program && entry->kind != EntryKind::program) {
    return "record 1 is an entry library, but the launcher starts it as a program";
  }
  if (expected == ExpectedEntry::library && entry->kind != EntryKind::library) {
    return "record 1 is a program, but the launcher loads it as an entry library";
  }
  return std::nullopt;
}

// What the launcher sees: the header and the records up to the end marker, through its own reader;
// names it would refuse, two names that are one file on Windows, an entry that is not what the
// launcher starts (an entry library without run_code, a DLL where a program belongs).
RecordPass checkRecords(std::span<const uint8_t> block, ExpectedEntry expected, const BlockPlace& at,
                        std::vector<std::string>& problems) {
  RecordPass pass;
  std::vector<uint8_t> entryContent;
  bool entryKept = false;
  try {
    PayloadReader reader(block);
    std::map<std::u16string, uint64_t> seen;
    try {
      while (std::optional<std::u16string> name = reader.nextName()) {
        uint64_t index = reader.recordIndex();
        if (auto why = checkRecordName(*name)) {
          problems.push_back("record " + std::to_string(index) + " '" + displayName(*name) + "': " + *why);
        }
        auto [previous, added] = seen.emplace(foldWindowsCase(*name), index);
        if (!added) {
          problems.push_back("record " + std::to_string(index) + " '" + displayName(*name) + "': same file as record " +
                             std::to_string(previous->second) + " on Windows");
        }
        uint64_t size = reader.nextSize();
        // The entry library is kept to look at its export table, unless it is implausibly large.
        if (index == 1 && size <= (256u << 20)) {
          entryContent.resize(size);
          reader.read(entryContent.data(), size);
          entryKept = true;
        } else {
          reader.skip(size);
        }
        ++pass.files;
        pass.bytes += size;
      }
      pass.endMarkerOffset = reader.streamOffset();
      pass.complete = true;
      // checkFrame says what is wrong behind the end marker in the library's own words.
      try {
        reader.finish();
      } catch (const PayloadError&) {
      }
    } catch (const PayloadError& failure) {
      problems.push_back(std::string(failure.what()) + " (" + where(reader) + ", " + at(reader.blockOffset()) + ")");
    }
  } catch (const PayloadError& failure) {
    problems.push_back(std::string(failure.what()) + " (" + at(0) + ")");
  }
  if (pass.complete && pass.files == 0) problems.push_back("no records: there is no entry library");
  if (entryKept) {
    if (auto why = checkEntry(entryContent, expected)) problems.push_back(*why);
  }
  return pass;
}

// The block's length, padding and trailer around a frame of frameSize bytes, and the frame header's
// descriptor and window, which the launcher never looks at.
void checkEnvelope(std::span<const uint8_t> block, size_t frameSize, const RecordPass& records, const BlockPlace& at,
                   std::vector<std::string>& problems) {
  std::span<const uint8_t> frame = block.subspan(payloadHeaderSize);
  uint64_t expectedLength = frameSize + payloadBlockOverhead;
  uint64_t paddingAt = payloadHeaderSize + frameSize;
  if (block.size() != expectedLength) {
    problems.push_back("the block is " + std::to_string(block.size()) + " bytes; a frame of " +
                       std::to_string(frameSize) + " bytes makes it " + std::to_string(expectedLength));
  }
  if (paddingAt + 2 <= block.size() && (block[paddingAt] != 0 || block[paddingAt + 1] != 0)) {
    problems.push_back("the padding after the frame is not two zero bytes (" + at(paddingAt) + ")");
  }
  uint64_t trailerAt = paddingAt + payloadPaddingSize;
  if (trailerAt + payloadTrailerSize <= block.size()) {
    uint64_t trailer = loadLittleEndian64(&block[trailerAt]);
    if (trailer != trailerAt) {
      problems.push_back("the trailer holds " + std::to_string(trailer) + ", not " + std::to_string(trailerAt) + " (" +
                         at(trailerAt) + ")");
    }
  } else {
    problems.push_back("the block ends before its trailer (" + at(block.size()) + ")");
  }
  uint8_t checksummed = payloadFrameHeaderDescriptor | payloadChecksumFlag;
  if (frame.size() >= 6 && ((frame[4] != payloadFrameHeaderDescriptor && frame[4] != checksummed) ||
                            !isPackedWindowDescriptor(frame[5]))) {
    char text[160];
    snprintf(text, sizeof text,
             "frame header descriptor 0x%02X and window 0x%02X, not 0x04 or 0x00 and a window of 1 KiB to "
             "128 MiB (%s)",
             frame[4], frame[5], at(payloadHeaderSize + 4).c_str());
    // A different header still decodes when its window is small enough; it only says another packer
    // wrote the block. A too-large window has already failed the record pass.
    if (records.complete) problems.push_back(text);
  }
}

// Bytes that the frame holds after the end marker: decoded, counted, never read by a launcher.
void checkAfterEndMarker(std::span<const uint8_t> frame, const RecordPass& records, const BlockPlace& at,
                         std::vector<std::string>& problems) {
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  std::vector<uint8_t> window(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  uint64_t content = 0;
  size_t result = 1;
  while (result != 0 && input.pos < input.size) {
    ZSTD_outBuffer output{window.data(), window.size(), 0};
    result = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(result)) break;
    content += output.pos;
  }
  ZSTD_freeDCtx(decoder);
  if (ZSTD_isError(result)) {
    problems.push_back(std::string("the frame does not decode to its end: ") + ZSTD_getErrorName(result) + " (" +
                       at(payloadHeaderSize + input.pos) + ")");
  } else if (result != 0) {
    problems.push_back("the frame does not end (" + at(payloadHeaderSize + input.pos) + ")");
  } else if (content > records.endMarkerOffset) {
    problems.push_back(std::to_string(content - records.endMarkerOffset) + " bytes after the end marker (stream offset " +
                       std::to_string(records.endMarkerOffset) + ")");
  }
}

// The frame as a whole, then its envelope and what follows the end marker.
void checkFrame(std::span<const uint8_t> block, const RecordPass& records, const BlockPlace& at,
                std::vector<std::string>& problems) {
  if (block.size() < payloadHeaderSize) return;
  std::span<const uint8_t> rest = block.subspan(payloadHeaderSize);
  size_t frameSize = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
  if (ZSTD_isError(frameSize)) {
    problems.push_back(std::string("the frame is damaged: ") + ZSTD_getErrorName(frameSize) + " (frame at " +
                       at(payloadHeaderSize) + ")");
    return;
  }
  checkEnvelope(block, frameSize, records, at, problems);
  if (records.complete) checkAfterEndMarker(rest.first(frameSize), records, at, problems);
}

}  // namespace

int runVerify(const fs::path& file) {
  MappedFile mapped(file);
  LocatedBlock located = locateBlock(file, mapped.bytes());
  BlockPlace at(located);
  std::vector<std::string> problems;
  ExpectedEntry expected = ExpectedEntry::either;
  if (located.inExecutable) {
    PeImage image = parsePeImage(mapped.bytes());
    // A launcher that the system cannot map never runs, however sound its payload.
    problems = imageLayoutFaults(mapped.bytes(), image);
    // Launchers made before programs could be entries carry no entry constant: they load a library.
    LauncherConstants constants;
    try {
      constants = readLauncherConstants(mapped.bytes(), image);
    } catch (const PeError& error) {
      // A launcher whose constants are damaged cannot find its template or entry: it never runs.
      problems.push_back(error.what());
    }
    auto program = constants.find(launcherConstantEntryProgram);
    expected = program != constants.end() && !program->second.empty() ? ExpectedEntry::program : ExpectedEntry::library;
  }
  RecordPass records = checkRecords(located.block, expected, at, problems);
  checkFrame(located.block, records, at, problems);

  if (!problems.empty()) {
    for (const std::string& problem : problems) std::fprintf(stderr, "korval-onefile: %s: %s\n", pathToUtf8(file).c_str(), problem.c_str());
    return 2;
  }
  std::printf("%s: OK, %llu files, %llu bytes, block of %llu bytes, %s\n", pathToUtf8(file).c_str(),
              static_cast<unsigned long long>(records.files), static_cast<unsigned long long>(records.bytes),
              static_cast<unsigned long long>(located.block.size()),
              blockHasChecksum(located.block) ? "content checksum verified" : "no content checksum");
  return 0;
}

}  // namespace korval
