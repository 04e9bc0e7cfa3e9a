#include "cli/block_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "base/little_endian.h"
#include "cli/platform.h"
#include "payload/format.h"

namespace fs = std::filesystem;

namespace korval {

namespace {

constexpr size_t fileChunkSize = 1 << 20;

}  // namespace

BlockWriter::BlockWriter(std::ostream& out, const BlockOptions& options)
    : out_(out), outputBuffer_(ZSTD_CStreamOutSize()), progress_(options.progress) {
  context_ = ZSTD_createCCtx();
  if (context_ == nullptr) throw std::runtime_error("cannot create a Zstandard compressor");
  int workers = options.workers > 0 ? options.workers : static_cast<int>(std::thread::hardware_concurrency());
  workers = std::max(workers, 1);
  auto set = [&](ZSTD_cParameter parameter, int value, const char* what) {
    size_t result = ZSTD_CCtx_setParameter(context_, parameter, value);
    if (ZSTD_isError(result)) {
      ZSTD_freeCCtx(context_);
      throw std::runtime_error(std::string("cannot set the compressor's ") + what + ": " + ZSTD_getErrorName(result));
    }
  };
  set(ZSTD_c_compressionLevel, options.level, "level");
  unsigned windowLog = frameWindowLog(options.streamSize);
  set(ZSTD_c_windowLog, static_cast<int>(windowLog), "window");
  // The tables follow the stream's size as well; the frame's window stays the one set above.
  if (options.streamSize != 0 && options.streamSize < (uint64_t{1} << payloadWindowLog)) {
    set(ZSTD_c_srcSizeHint, static_cast<int>(options.streamSize), "size hint");
  }
  // The window descriptor byte: exponent (log - 10) in the high five bits, mantissa 0.
  windowDescriptor_ = static_cast<uint8_t>((windowLog - ZSTD_WINDOWLOG_MIN) << 3);
  streamLimit_ = options.streamSize;
  set(ZSTD_c_contentSizeFlag, 0, "content-size flag");
  set(ZSTD_c_checksumFlag, options.checksum ? 1 : 0, "checksum flag");
  descriptor_ = options.checksum ? payloadFrameHeaderDescriptor | payloadChecksumFlag : payloadFrameHeaderDescriptor;
  // Worker threads are always on, even with one worker: single-threaded and multi-threaded libzstd
  // write different (equally valid) frames, and the block must not depend on the packing machine.
  set(ZSTD_c_nbWorkers, workers, "worker threads (libzstd built without them?)");
  // By default a job is four windows, 512 MiB: a whole application in one job and one busy core.
  // 32 MiB jobs let every core work on a 150 MB tree for a fraction of a percent of ratio.
  set(ZSTD_c_jobSize, 32 << 20, "job size");

  emit(payloadHeader, payloadHeaderSize);
  frameBytes_ = 0;  // the header is not part of the frame
  frameStart_.clear();
}

BlockWriter::~BlockWriter() {
  ZSTD_freeCCtx(context_);
}

void BlockWriter::emit(const uint8_t* data, size_t size) {
  if (size == 0) return;
  size_t keep = std::min(size, size_t{6} - std::min(frameStart_.size(), size_t{6}));
  frameStart_.insert(frameStart_.end(), data, data + keep);
  out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out_) throw std::runtime_error(std::string("cannot write the block: ") + std::strerror(errno));
  frameBytes_ += size;
}

void BlockWriter::compress(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
  while (true) {
    ZSTD_outBuffer output{outputBuffer_.data(), outputBuffer_.size(), 0};
    size_t remaining = ZSTD_compressStream2(context_, &output, &input, mode);
    if (ZSTD_isError(remaining)) {
      throw std::runtime_error(std::string("compression failed: ") + ZSTD_getErrorName(remaining));
    }
    emit(outputBuffer_.data(), output.pos);
    bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
    if (done) return;
  }
}

void BlockWriter::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Never ZSTD_e_end with input: on a first call libzstd would take the input's size as the frame's
  // and shrink the window to fit it, and the window descriptor would no longer be the one set.
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  compress(input, ZSTD_e_continue);
  streamHash_.update(bytes);
  streamBytes_ += bytes.size();
  if (streamLimit_ != 0 && streamBytes_ > streamLimit_) {
    throw std::logic_error("the record stream is longer than the size its window was chosen for");
  }
  if (progress_) progress_(streamBytes_);
}

void BlockWriter::writeRecordHead(std::u16string_view name, uint64_t size) {
  std::vector<uint8_t> head(name.size() * 2 + 10);
  for (size_t i = 0; i < name.size(); ++i) storeLittleEndian16(&head[2 * i], name[i]);
  storeLittleEndian64(&head[name.size() * 2 + 2], size);  // after the zero unit
  write(head);
}

void BlockWriter::writeEndMarker() {
  static constexpr uint8_t endMarker[2] = {0, 0};
  write(endMarker);
}

uint64_t BlockWriter::finish() {
  if (finished_) throw std::logic_error("BlockWriter::finish called twice");
  finished_ = true;
  ZSTD_inBuffer none{nullptr, 0, 0};
  compress(none, ZSTD_e_end);
  streamDigest_ = streamHash_.finish();

  const uint8_t expected[6] = {0x28, 0xB5, 0x2F, 0xFD, descriptor_, windowDescriptor_};
  if (frameStart_.size() < 6 || !std::equal(frameStart_.begin(), frameStart_.end(), expected)) {
    char text[96];
    snprintf(text, sizeof text, "libzstd wrote a frame header other than descriptor 0x%02X, window 0x%02X", descriptor_,
             windowDescriptor_);
    throw std::runtime_error(text);
  }
  uint64_t frameSize = frameBytes_;
  uint8_t tail[payloadPaddingSize + payloadTrailerSize] = {};
  uint64_t trailer = payloadHeaderSize + frameSize + payloadPaddingSize;
  storeLittleEndian64(tail + payloadPaddingSize, trailer);
  emit(tail, sizeof tail);
  out_.flush();
  if (!out_) throw std::runtime_error(std::string("cannot write the block: ") + std::strerror(errno));
  return frameSize + payloadBlockOverhead;
}

unsigned frameWindowLog(uint64_t streamSize) {
  if (streamSize == 0) return payloadWindowLog;
  unsigned log = ZSTD_WINDOWLOG_MIN;
  while (log < payloadWindowLog && (uint64_t{1} << log) < streamSize) ++log;
  return log;
}

BlockSummary writeBlock(const PackPlan& plan, std::ostream& out, const BlockOptions& given) {
  BlockOptions options = given;
  if (options.streamSize == 0) options.streamSize = planStreamSize(plan);
  BlockWriter writer(out, options);
  BlockSummary summary;
  std::vector<uint8_t> chunk(fileChunkSize);
  for (const PlannedFile& file : plan.files) {
    if (file.content) {
      if (file.content->size() != file.size) throw PackError("a record's bytes differ from its planned size");
      writer.writeRecordHead(file.name, file.size);
      writer.write(*file.content);
      ++summary.files;
      summary.contentBytes += file.size;
      continue;
    }
    std::ifstream in(file.source, std::ios::binary);
    if (!in) throw FileError(file.source, std::strerror(errno));
    writer.writeRecordHead(file.name, file.size);
    uint64_t left = file.size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
      if (static_cast<size_t>(in.gcount()) != want) {
        throw FileError(file.source, "the file shrank while it was being packed");
      }
      writer.write(std::span<const uint8_t>(chunk.data(), want));
      left -= want;
    }
    if (in.peek() != std::ifstream::traits_type::eof()) {
      throw FileError(file.source, "the file grew while it was being packed");
    }
    ++summary.files;
    summary.contentBytes += file.size;
  }
  writer.writeEndMarker();
  summary.blockBytes = writer.finish();
  summary.streamBytes = writer.streamBytes();
  summary.streamDigest = writer.streamDigest();
  return summary;
}

BlockSummary writeBlockFile(const PackPlan& plan, const fs::path& path, const BlockOptions& options) {
  BlockSummary summary;
  writeFileBeside(path, FileKind::data, [&](std::ostream& out) { summary = writeBlock(plan, out, options); });
  return summary;
}

}  // namespace korval
