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

// A file found by the walk, with its directory's components apart so that sorting keeps each
// directory's files together.
struct FoundFile {
  std::vector<std::u16string> directory;
  std::u16string fileName;
  fs::path source;
  uint64_t size;
};

std::u16string joinName(const std::vector<std::u16string>& directory, std::u16string_view fileName) {
  std::u16string name;
  for (const std::u16string& component : directory) {
    name += component;
    name += u'\\';
  }
  name += fileName;
  return name;
}

bool isInside(const fs::path& root, const fs::path& path) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end();
}

class DirectoryWalk {
 public:
  DirectoryWalk(const fs::path& shownRoot, const fs::path& realRoot) : shownRoot_(shownRoot), realRoot_(realRoot) {}

  void walk(const fs::path& realDirectory, std::vector<std::u16string>& components, const fs::path& shown,
            std::vector<fs::path>& stack) {
    std::error_code error;
    fs::directory_iterator it(realDirectory, error);
    if (error) throw PackError("cannot pack " + quotedPath(shown) + ": " + error.message());
    bool empty = true;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      empty = false;
      visit(it->path(), components, shown / it->path().filename(), stack);
    }
    if (error) throw PackError("cannot pack " + quotedPath(shown) + ": " + error.message());
    if (empty && !components.empty()) {
      warnings.push_back("empty directory " + quotedPath(shown) + " is not carried: a block holds files only");
    }
  }

  std::vector<FoundFile> files;
  std::vector<std::string> warnings;

 private:
  void visit(const fs::path& path, std::vector<std::u16string>& components, const fs::path& shown,
             std::vector<fs::path>& stack) {
    std::string nativeName = pathToUtf8(path.filename());
    std::optional<std::u16string> name = utf8ToUtf16(nativeName);
    if (!name) throw PackError("cannot pack " + quotedPath(shown) + ": name is not valid UTF-8");
    if (name->find(u'\\') != std::u16string::npos) {
      throw PackError("cannot pack " + quotedPath(shown) + ": backslash in a file name (it separates directories on Windows)");
    }
    if (auto why = checkNameComponent(*name)) throw PackError("cannot pack " + quotedPath(shown) + ": " + *why);

    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error) throw PackError("cannot pack " + quotedPath(shown) + ": " + error.message());
    fs::path real = path;
    if (fs::is_symlink(status)) {
      real = fs::canonical(path, error);
      if (error) throw PackError("cannot pack " + quotedPath(shown) + ": broken symbolic link");
      if (!isInside(realRoot_, real)) {
        throw PackError("cannot pack " + quotedPath(shown) + ": symbolic link leaves " + quotedPath(shownRoot_));
      }
      status = fs::status(real, error);
      if (error) throw PackError("cannot pack " + quotedPath(shown) + ": " + error.message());
    }

    if (fs::is_directory(status)) {
      fs::path canonical = fs::canonical(real, error);
      if (error) throw PackError("cannot pack " + quotedPath(shown) + ": " + error.message());
      if (std::find(stack.begin(), stack.end(), canonical) != stack.end()) {
        throw PackError("cannot pack " + quotedPath(shown) + ": symbolic link loop");
      }
      stack.push_back(canonical);
      components.push_back(*name);
      walk(real, components, shown, stack);
      components.pop_back();
      stack.pop_back();
      return;
    }
    if (!fs::is_regular_file(status)) throw PackError("cannot pack " + quotedPath(shown) + ": not a regular file");

    // Opened now, not only when compressing, so that the user hears of it before minutes of work.
    if (!std::ifstream(real, std::ios::binary)) {
      throw PackError("cannot pack " + quotedPath(shown) + ": " + std::strerror(errno));
    }
    uint64_t size = fs::file_size(real, error);
    if (error) throw PackError("cannot pack " + quotedPath(shown) + ": " + error.message());
    files.push_back(FoundFile{components, *name, real, size});
  }

  fs::path shownRoot_;
  fs::path realRoot_;
};

}  // namespace

PackPlan planDirectory(const fs::path& directory, const fs::path& entry) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw PackError("cannot pack " + quotedPath(directory) + ": no such directory");
  fs::path realRoot = fs::canonical(directory, error);
  if (error) throw PackError("cannot pack " + quotedPath(directory) + ": " + error.message());

  // Backslashes in --entry are taken as separators: a Linux name holding one is refused anyway.
  std::string entryText = pathToUtf8(entry);
  std::replace(entryText.begin(), entryText.end(), '\\', '/');
  fs::path entryPath = pathFromUtf8(entryText).lexically_normal();
  if (entryText.empty() || entryPath.empty() || entryPath.is_absolute() || *entryPath.begin() == "..") {
    throw PackError("cannot pack " + quotedPath(directory / entry) + ": the entry is not inside " + quotedPath(directory));
  }
  std::vector<std::u16string> entryComponents;
  for (const fs::path& part : entryPath) {
    if (part.empty() || part == ".") continue;
    std::optional<std::u16string> unit = utf8ToUtf16(pathToUtf8(part));
    if (!unit) throw PackError("cannot pack " + quotedPath(directory / entryPath) + ": name is not valid UTF-8");
    entryComponents.push_back(*unit);
  }
  if (entryComponents.empty()) {
    throw PackError("cannot pack " + quotedPath(directory / entry) + ": the entry must name a file");
  }

  DirectoryWalk walk(directory, realRoot);
  std::vector<std::u16string> components;
  std::vector<fs::path> stack{realRoot};
  walk.walk(directory, components, directory, stack);

  std::sort(walk.files.begin(), walk.files.end(), [](const FoundFile& a, const FoundFile& b) {
    if (a.directory != b.directory) return a.directory < b.directory;
    return a.fileName < b.fileName;
  });

  PackPlan plan;
  plan.warnings = std::move(walk.warnings);
  std::u16string entryName;
  for (size_t i = 0; i < entryComponents.size(); ++i) {
    if (i > 0) entryName += u'\\';
    entryName += entryComponents[i];
  }

  // Windows file systems ignore case: two names that differ only in it would unpack as one file.
  std::map<std::u16string, std::u16string> seen;
  auto claim = [&](const std::u16string& name, const fs::path& shown) {
    auto [at, added] = seen.emplace(foldWindowsCase(name), name);
    if (!added && at->second != name) {
      throw PackError("cannot pack " + quotedPath(shown) + ": Windows would take it for '" + displayName(at->second) +
                      "' (names differ only in case)");
    }
  };

  std::optional<PlannedFile> entryFile;
  for (FoundFile& found : walk.files) {
    std::u16string name = joinName(found.directory, found.fileName);
    fs::path shown = directory;
    for (const std::u16string& part : found.directory) shown /= pathFromUtf8(displayName(part));
    shown /= pathFromUtf8(displayName(found.fileName));
    if (auto why = checkRecordName(name)) throw PackError("cannot pack " + quotedPath(shown) + ": " + *why);
    std::u16string prefix;
    for (const std::u16string& part : found.directory) {
      prefix += part;
      claim(prefix, shown);
      prefix += u'\\';
    }
    claim(name, shown);

    PlannedFile file{name, found.source, found.size};
    plan.contentBytes += found.size;
    if (name == entryName) {
      entryFile = std::move(file);
    } else {
      plan.files.push_back(std::move(file));
    }
  }
  if (!entryFile) {
    fs::path shown = directory / entryPath;
    if (fs::is_directory(shown, error)) throw PackError("cannot pack " + quotedPath(shown) + ": the entry is a directory");
    throw PackError("cannot pack " + quotedPath(shown) + ": no such entry");
  }
  plan.files.insert(plan.files.begin(), std::move(*entryFile));
  return plan;
}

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

uint64_t planStreamSize(const PackPlan& plan) {
  uint64_t size = 2;  // the end marker
  for (const PlannedFile& file : plan.files) size += 2 * (file.name.size() + 1) + 8 + file.size;
  return size;
}

BlockSummary writeBlock(const PackPlan& plan, std::ostream& out, const BlockOptions& given) {
  BlockOptions options = given;
  if (options.streamSize == 0) options.streamSize = planStreamSize(plan);
  BlockWriter writer(out, options);
  BlockSummary summary;
  std::vector<uint8_t> chunk(fileChunkSize);
  for (const PlannedFile& file : plan.files) {
    std::ifstream in(file.source, std::ios::binary);
    if (!in) throw PackError("cannot pack " + quotedPath(file.source) + ": " + std::strerror(errno));
    writer.writeRecordHead(file.name, file.size);
    uint64_t left = file.size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
      if (static_cast<size_t>(in.gcount()) != want) {
        throw PackError("cannot pack " + quotedPath(file.source) + ": the file shrank while it was being packed");
      }
      writer.write(std::span<const uint8_t>(chunk.data(), want));
      left -= want;
    }
    if (in.peek() != std::ifstream::traits_type::eof()) {
      throw PackError("cannot pack " + quotedPath(file.source) + ": the file grew while it was being packed");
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

std::string encodeRecords(const std::vector<MemoryRecord>& records) {
  std::string stream;
  auto put = [&](size_t count, uint64_t value) {
    uint8_t bytes[8];
    storeLittleEndian(bytes, count, value);
    stream.append(reinterpret_cast<const char*>(bytes), count);
  };
  for (const MemoryRecord& record : records) {
    for (char16_t unit : record.name) put(2, unit);
    put(2, 0);
    put(8, record.content.size());
    stream += record.content;
  }
  put(2, 0);
  return stream;
}

std::vector<uint8_t> blockFromStream(std::string_view stream, const BlockOptions& given) {
  BlockOptions options = given;
  if (options.streamSize == 0) options.streamSize = stream.size();
  std::ostringstream out;
  {
    BlockWriter writer(out, options);
    writer.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    writer.finish();
  }
  std::string bytes = std::move(out).str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace korval
