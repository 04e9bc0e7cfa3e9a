// The payload block writer: the packer's half of payload/format.h, the "encode" stage of a pack. It
// writes a planned directory (cli/pack_plan.h) with writeBlock(), or any record stream through
// BlockWriter (tests/host/record_streams.h builds the odd streams tests need).
//
// The output is a pure function of the input bytes, the level and the window: the same directory gives
// the same block on every machine, whatever the number of worker threads (libzstd promises that its
// multi-threaded output does not depend on nbWorkers once it is at least 1, so we never use 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_srcSizeHint, ZSTD_WINDOWLOG_MIN
#include <zstd.h>

#include "cli/names.h"
#include "cli/pack_plan.h"
#include "cli/sha256.h"

namespace korval {

// Level 19 packs a 150 MB tree of binaries in a little over a minute on two cores, in about 350 MB of
// memory, to a quarter of its size; 20 to 22 raise the memory per worker past a gigabyte for a percent
// or two. Level 0 in a request stands for it, as in libzstd.
constexpr int defaultCompressionLevel = 19;

// What a level costs and gives, for pack's --help: measured on the benchmarks' reference tree
// (bench/generate_tree.py large: 3,060 files, 153 MB) on a 2-core machine.
constexpr const char* compressionLevelHelp =
    "Zstandard level, 1-22 (default 19; 0: the default). On a 153 MB application on 2 cores: level 3 packs "
    "in 3 s to 51 MB, 9 in 6 s to 46 MB, 19 in 1.5 to 3 minutes to 43.5 MB; the launcher unpacks all alike fast";

struct BlockOptions {
  int level = defaultCompressionLevel;
  int workers = 0;  // 0: one per processor
  // The frame ends in Zstandard's content checksum, which the launcher checks before its application
  // runs. Off writes the plain frame of blocks made before checksums, byte for byte.
  bool checksum = true;
  // The record stream's length when known before packing (0: unknown). The frame then declares the
  // smallest window that holds the whole stream, and the compressor sizes its tables to it: a small
  // application packs without level-19 tables for 128 MiB, and its launcher's decoder reserves no more
  // history than the stream. Streams of 2^27 bytes or more get the window of unknown ones.
  uint64_t streamSize = 0;
  // Called now and then with the number of record-stream bytes fed to the compressor so far.
  std::function<void(uint64_t streamBytes)> progress;
};



// The window log of a frame for a record stream of streamSize bytes (0: unknown): the smallest that
// holds it, at least libzstd's minimum, at most the format's limit payloadWindowLog.
unsigned frameWindowLog(uint64_t streamSize);

// Streams a block into out: header, one frame, padding, trailer. Holds no more than the compressor's
// own buffers and one chunk of a file. Writes each record as it goes; nothing is validated here.
// A failed write or a compressor error throws std::runtime_error; out is then left half-written.
class BlockWriter {
 public:
  BlockWriter(std::ostream& out, const BlockOptions& options);
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Appends raw bytes to the record stream.
  void write(std::span<const uint8_t> bytes);
  // Appends a record's name (with its zero unit) and its size; its content must follow with write().
  void writeRecordHead(std::u16string_view name, uint64_t size);
  // Appends the end marker.
  void writeEndMarker();
  // Ends the frame, writes padding and trailer. Returns the block's length. Checks that libzstd wrote
  // the frame header the format promises (descriptor 0x04 with the checksum, 0x00 without; the window
  // of frameWindowLog), since a reader on another machine relies on the window staying within its
  // limit. Throws when more than options.streamSize bytes were written.
  uint64_t finish();

  uint64_t streamBytes() const { return streamBytes_; }
  // The SHA-256 of the record stream, available after finish(): a persistent launcher's identity.
  const Sha256::Digest& streamDigest() const { return streamDigest_; }

 private:
  void compress(ZSTD_inBuffer& input, ZSTD_EndDirective mode);
  void emit(const uint8_t* data, size_t size);

  std::ostream& out_;
  ZSTD_CCtx* context_ = nullptr;
  std::vector<uint8_t> outputBuffer_;
  std::vector<uint8_t> frameStart_;   // the frame's first bytes, for the header check
  uint64_t frameBytes_ = 0;
  uint64_t streamBytes_ = 0;
  Sha256 streamHash_;
  Sha256::Digest streamDigest_{};
  uint8_t descriptor_ = 0;
  uint8_t windowDescriptor_ = 0;
  uint64_t streamLimit_ = 0;  // options.streamSize, or 0
  std::function<void(uint64_t)> progress_;
  bool finished_ = false;
};

struct BlockSummary {
  uint64_t files = 0;
  uint64_t contentBytes = 0;      // the files' bytes
  uint64_t streamBytes = 0;       // the record stream: names, sizes, contents, end marker
  uint64_t blockBytes = 0;        // the finished block
  Sha256::Digest streamDigest{};  // the record stream's SHA-256
};

// Writes the planned files as a block. A file that changed size since planning throws PackError.
BlockSummary writeBlock(const PackPlan& plan, std::ostream& out, const BlockOptions& options = {});

// Writes the block to path through a temporary file in the same directory, renamed at the end; on any
// failure the temporary file is removed and path is untouched.
BlockSummary writeBlockFile(const PackPlan& plan, const std::filesystem::path& path,
                            const BlockOptions& options = {});

}  // namespace korval
