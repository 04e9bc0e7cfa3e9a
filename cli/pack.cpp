// pack and block: a block from a directory, and a launcher linked around it with the mingw toolchain.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/block_writer.h"
#include "cli/commands.h"
#include "cli/payload_file.h"
#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/target_directory.h"
#include "payload/tree_marker.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace korval {

namespace {

constexpr const char* compilerName = "x86_64-w64-mingw32-g++-posix";
constexpr const char* resourceCompilerName = "x86_64-w64-mingw32-windres";

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Files, bytes and a percentage on one line of stderr, rewritten in place at most ten times a second;
// only when stderr is a terminal, so that logs and pipes get the summary and nothing else.
class Progress {
 public:
  Progress(const PackPlan& plan, bool quiet) : enabled_(!quiet && stderrIsTerminal()) {
    uint64_t offset = 0;
    for (const PlannedFile& file : plan.files) {
      offset += 2 * (file.name.size() + 1) + 8 + file.size;
      recordEnds_.push_back(offset);
    }
    total_ = offset + 2;
  }
  void update(uint64_t streamBytes) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    size_t done = std::upper_bound(recordEnds_.begin(), recordEnds_.end(), streamBytes) - recordEnds_.begin();
    std::fprintf(stderr, "\rpacking: %zu/%zu files, %s of %s (%d%%)\x1b[K", done, recordEnds_.size(),
                 formatBytes(streamBytes).c_str(), formatBytes(total_).c_str(),
                 static_cast<int>(100.0 * static_cast<double>(streamBytes) / static_cast<double>(total_)));
    shown_ = true;
  }
  void stage(const char* text) {
    if (!enabled_) return;
    std::fprintf(stderr, "\r%s\x1b[K", text);
    shown_ = true;
  }
  void clear() {
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
    shown_ = false;
  }
  ~Progress() { clear(); }

 private:
  bool enabled_;
  bool shown_ = false;
  std::vector<uint64_t> recordEnds_;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

fs::path findInPath(const std::string& program) {
#ifdef _WIN32
  // Linking runs the mingw-w64 toolchain, which only the Linux tool does.
  throw std::runtime_error("cannot pack: this build cannot run " + program + " to link a launcher");
#else
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    fs::path candidate = fs::path(directory.empty() ? "." : directory) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("cannot pack: " + program + " not found on PATH (install the mingw-w64 toolchain: ./dev setup)");
#endif
}

// Runs a tool with the given arguments; its output goes to a log, whose first line becomes the error.
void runTool(const std::vector<std::string>& arguments, const fs::path& log) {
#ifdef _WIN32
  (void)arguments, (void)log;  // not reached: findInPath refuses first
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string tool = fs::path(arguments[0]).filename().string();
  if (spawned != 0) throw std::runtime_error("cannot pack: cannot run " + tool + ": " + std::strerror(spawned));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::ifstream in(log);
  std::string line, first;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      first = line;
      break;
    }
  }
  throw std::runtime_error("cannot pack: " + tool + " failed" + (first.empty() ? "" : ": " + first));
#endif
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot pack: cannot read " + quoted(path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot pack: cannot write " + quoted(path));
}

std::vector<uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot pack: cannot read " + quoted(path));
  std::vector<uint8_t> bytes(fs::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot pack: cannot read " + quoted(path));
  return bytes;
}

// Fills the @KEY@ placeholders in one pass, so that a value holding another key's name stays as the
// user wrote it (a company called "@KORVAL_VERSION@" is a company, not a version).
std::string substitute(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    auto match = std::find_if(values.begin(), values.end(),
                              [&](const auto& value) { return text.compare(at, value.first.size(), value.first) == 0; });
    if (text[at] == '@' && match != values.end()) {
      out += match->second;
      at += match->first.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The launcher library and the sources that every pack compiles, installed by the Windows build next
// to the tool: <prefix>/bin/korval-onefile and <prefix>/lib/korval-onefile/.
fs::path launcherLibraryDirectory() {
  if (const char* overridden = std::getenv("KORVAL_ONEFILE_LIB_DIR")) return overridden;
  return ownExecutablePath().parent_path().parent_path() / "lib" / "korval-onefile";
}

void checkLauncherLibrary(const fs::path& library) {
  for (const char* file : {"libkorval_launcher_entry.a", "libkorval_launcher_core.a", "libzstd.a",
                           "payload/payload_block.S.in", "resources/product.h.in", "resources/product_constants.cpp",
                           "resources/product_constants.h", "resources/launcher.rc", "resources/launcher.manifest",
                           "resources/korval.ico"}) {
    if (!fs::exists(library / file)) {
      throw std::runtime_error("cannot pack: the launcher library is incomplete: " + quoted(library / file) +
                               " is missing (build the Windows side: ./dev build)");
    }
  }
}

// The version resource is one block with a 16-bit byte length, and windres wraps that length silently
// past 64 KiB (a 40,000-character value gave a block claiming 14,692 bytes, which readers then cut).
// Four texts at this limit (product, description, company, copyright: 8 KiB each), the two file names
// and the fixed parts stay well inside it.
constexpr size_t maxResourceTextUnits = 4096;

// Text for a C string literal and for windres's: both read \" and \\ here, but the rules for other
// escapes differ, so only printable text without either is let through.
void checkResourceText(const std::string& text, const std::string& what) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      throw std::runtime_error("cannot pack: the " + what + " may not hold quotes, backslashes or control characters");
    }
  }
  std::optional<std::u16string> units = utf8ToUtf16(text);
  if (!units) throw std::runtime_error("cannot pack: the " + what + " is not valid UTF-8");
  if (units->size() > maxResourceTextUnits) {
    throw std::runtime_error("cannot pack: the " + what + " is too long for the version resource (" +
                             std::to_string(units->size()) + " UTF-16 units, at most " +
                             std::to_string(maxResourceTextUnits) + ")");
  }
}

// Text for the inside of a C string literal: the only escape it needs is the backslash, as
// checkResourceText and the template check let no quote or control character through.
std::string cStringLiteralText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void reportWarnings(const PackPlan& plan) {
  for (const std::string& warning : plan.warnings) std::fprintf(stderr, "korval-onefile: warning: %s\n", warning.c_str());
}

}  // namespace

std::optional<std::string> normalizeVersion(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) parts.push_back(part);
  if (text.empty() || text.back() == '.' || parts.empty() || parts.size() > 4) return std::nullopt;
  std::string normalized;
  for (size_t i = 0; i < 4; ++i) {
    std::string value = i < parts.size() ? parts[i] : "0";
    if (value.empty() || value.size() > 5 || !std::all_of(value.begin(), value.end(), ::isdigit)) return std::nullopt;
    unsigned long number = std::stoul(value);
    if (number > 65535) return std::nullopt;
    if (i > 0) normalized += '.';
    normalized += std::to_string(number);
  }
  return normalized;
}

std::string formatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return text;
}

int runBlock(const fs::path& directory, const std::string& entry, const fs::path& output, int level, bool checksum,
             bool quiet) {
  PackPlan plan = planDirectory(directory, entry);
  reportWarnings(plan);
  BlockOptions options;
  if (level != 0) options.level = level;
  options.checksum = checksum;
  Progress progress(plan, quiet);
  options.progress = [&](uint64_t bytes) { progress.update(bytes); };
  writeBlockFile(plan, output, options);
  return 0;
}

int runPack(const PackRequest& request) {
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> version = normalizeVersion(request.version);
  if (!version) {
    throw std::runtime_error("cannot pack: version '" + request.version + "' is not one to four numbers 0-65535 joined by dots");
  }
  fs::path output = request.output;
  if (output.empty()) output = fs::path(request.entry).stem().string() + ".exe";
  // The version resource as an application would ship it: the description is the product name unless
  // given, and an absent company or copyright stays absent rather than empty.
  std::string product = request.product.empty() ? output.stem().string() : request.product;
  std::string description = request.description.empty() ? product : request.description;
  std::string originalFilename = output.filename().string();
  std::string internalName = output.stem().string();
  // The file name first: the product name and description may be taken from it.
  checkResourceText(originalFilename, "output's file name");
  checkResourceText(product, "product name");
  checkResourceText(description, "description");
  checkResourceText(request.company, "company name");
  checkResourceText(request.copyright, "copyright");

  TargetTemplate target = checkTargetTemplate(request.targetDirectory);
  PackPlan plan = planDirectory(request.directory, request.entry);
  if (target.mode == TargetMode::persistent) {
    // The launcher writes its marker at the top of a persistent tree.
    std::u16string marker = foldWindowsCase(*utf8ToUtf16(TREE_MARKER_NAME_TEXT));
    for (const PlannedFile& file : plan.files) {
      if (foldWindowsCase(file.name) == marker) {
        throw PackError("cannot pack " + quoted(request.directory / displayName(file.name)) +
                        ": a persistent launcher keeps its marker under that name");
      }
    }
  }
  const PlannedFile& entry = plan.files.front();
  {
    MappedFile entryImage(entry.source);
    if (auto why = checkEntryLibrary(entryImage.bytes())) {
      throw std::runtime_error("cannot pack " + quoted(request.directory / request.entry) + ": " + *why +
                               " (the entry must be an x86-64 DLL exporting run_code)");
    }
  }

  if (!request.icon.empty()) {
    MappedFile icon(request.icon);  // throws when unreadable
    auto bytes = icon.bytes();
    if (bytes.size() < 6 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0) {
      throw std::runtime_error("cannot pack: " + quoted(request.icon) + " is not an .ico file");
    }
  }

  fs::path library = launcherLibraryDirectory();
  checkLauncherLibrary(library);
  fs::path compiler = findInPath(compilerName);
  fs::path resourceCompiler = findInPath(resourceCompilerName);
  // Only once the pack is going ahead: a failing pack says one thing.
  reportWarnings(plan);

  const char* tmp = std::getenv("TMPDIR");
  TemporaryDirectory work(tmp != nullptr && *tmp != 0 ? tmp : "/tmp", "korval-onefile.");
  const fs::path& dir = work.path();
  if (dir.string().find_first_of("\"\\") != std::string::npos) {
    throw std::runtime_error("cannot pack: the temporary directory " + quoted(dir) + " holds a quote or backslash");
  }

  Progress progress(plan, request.quiet);
  BlockOptions options;
  if (request.level != 0) options.level = request.level;
  options.checksum = request.checksum;
  options.progress = [&](uint64_t bytes) { progress.update(bytes); };
  BlockSummary summary = writeBlockFile(plan, dir / "payload.qoz", options);
  std::string identity = target.mode == TargetMode::persistent ? treeIdentity(summary.streamDigest) : "";

  progress.stage("linking the launcher...");
  fs::copy_file(request.icon.empty() ? library / "resources/korval.ico" : request.icon, dir / "icon.ico");
  std::string numbers = *version;
  std::replace(numbers.begin(), numbers.end(), '.', ',');
  writeText(dir / "payload_block.S", substitute(readText(library / "payload/payload_block.S.in"),
                                                 {{"@KORVAL_PAYLOAD_FILE@", (dir / "payload.qoz").string()}}));
  writeText(dir / "product.h", substitute(readText(library / "resources/product.h.in"),
                                          {{"@KORVAL_PRODUCT@", product},
                                           {"@KORVAL_VERSION@", *version},
                                           {"@KORVAL_VERSION_NUMBERS@", numbers},
                                           {"@KORVAL_ICON@", (dir / "icon.ico").string()},
                                           {"@KORVAL_DESCRIPTION@", description},
                                           {"@KORVAL_ORIGINAL_FILENAME@", originalFilename},
                                           {"@KORVAL_INTERNAL_NAME@", internalName},
                                           {"@KORVAL_HAS_COMPANY@", request.company.empty() ? "0" : "1"},
                                           {"@KORVAL_COMPANY@", request.company},
                                           {"@KORVAL_HAS_COPYRIGHT@", request.copyright.empty() ? "0" : "1"},
                                           {"@KORVAL_COPYRIGHT@", request.copyright},
                                           {"@KORVAL_TARGET_TEMPLATE@", cStringLiteralText(target.text)},
                                           {"@KORVAL_TREE_IDENTITY@", identity}}));
  fs::path log = dir / "tool.log";
  std::string c = compiler.string();
  runTool({c, "-c", (dir / "payload_block.S").string(), "-o", (dir / "payload_block.o").string()}, log);
  runTool({c, "-std=c++20", "-Os", "-ffunction-sections", "-fdata-sections", "-I", dir.string(), "-I", library.string(),
           "-c", (library / "resources/product_constants.cpp").string(), "-o", (dir / "product_constants.o").string()},
          log);
  // windres looks for the files that the script names (manifest, icon) in its include directories.
  runTool({resourceCompiler.string(), "--codepage=65001", "-I", dir.string(), "-I", (library / "resources").string(),
           "-i", (library / "resources/launcher.rc").string(), "-O", "coff", "-o", (dir / "resources.o").string()},
          log);
  fs::path linked = dir / "launcher.exe";
  std::vector<std::string> link = {c, "-municode", "-mwindows", "-static", "-s", "-Wl,--gc-sections",
                                   "-Wl,--no-insert-timestamp"};
  for (const fs::path& input : {dir / "payload_block.o", dir / "product_constants.o", dir / "resources.o",
                                library / "libkorval_launcher_entry.a", library / "libkorval_launcher_core.a",
                                library / "libzstd.a"}) {
    link.push_back(input.string());
  }
  link.insert(link.end(), {"-o", linked.string()});
  runTool(link, log);
  // Wine maps an image's section straight from the file only when the section starts on a page there;
  // any other section it reads whole into memory, at every process start. The payload is read by the
  // parent once, but the child of a per-run launcher and both processes of a persistent one touch only
  // its first page: for a 43 MB payload the child started in 204 ms unaligned against 54 ms aligned.
  // Only the payload is moved: linking every section to pages (--file-alignment=4096) costs some
  // 40 KiB of padding for sections too small to matter.
  std::vector<uint8_t> bytes = readBytes(linked);
  try {
    alignSectionInFile(bytes, ".payload", 4096);
  } catch (const PeError& error) {
    throw std::runtime_error("cannot pack: the linked launcher " + quoted(linked) + ": " + error.what());
  }

  // Written next to the output under a temporary name and renamed, so that the output either is the
  // complete launcher or is not touched at all.
  fs::path outputDirectory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::string pattern = (outputDirectory / (std::string(".").append(output.filename().string()).append(".XXXXXX"))).string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot write " + quoted(output) + ": " + std::strerror(errno));
  close(fd);
  fs::path staged = pattern;
  try {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw fs::filesystem_error("write", staged, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::rename(staged, output);
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    throw std::runtime_error("cannot write " + quoted(output) + ": " + error.code().message());
  }

  progress.clear();
  if (!request.quiet) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    uint64_t launcherBytes = fs::file_size(output);
    std::printf("%s: %llu files, %s packed to %s (%.1f%%), launcher %s, %.1f s\n", pathToUtf8(output).c_str(),
                static_cast<unsigned long long>(summary.files), formatBytes(summary.contentBytes).c_str(),
                formatBytes(summary.blockBytes).c_str(),
                summary.contentBytes ? 100.0 * static_cast<double>(summary.blockBytes) / static_cast<double>(summary.contentBytes) : 0.0,
                formatBytes(launcherBytes).c_str(), seconds);
    std::printf("%s\n", describeTargetTemplate(target, identity).c_str());
  }
  return 0;
}

}  // namespace korval
