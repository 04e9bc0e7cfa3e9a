// pack: a launcher from a directory, as a pipeline (plan the folder, encode the block, build the image,
// write it).
#include <stdlib.h>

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
#include "cli/entry_kind.h"
#include "cli/dll_closure.h"
#include "cli/exclusions.h"
#include "cli/launcher_image.h"
#include "cli/manifest.h"
#include "cli/names.h"
#include "cli/payload_file.h"
#include "cli/pe_image.h"
#include "cli/program_icon.h"
#include "cli/resource_reader.h"
#include "cli/platform.h"
#include "cli/target_directory.h"
#include "cli/tool_error.h"
#include "cli/version_number.h"
#include "cli/version_resource_reader.h"
#include "payload/tree_marker.h"

namespace fs = std::filesystem;

namespace korval {

namespace {

constexpr const char* launcherImageName = "launcher.exe";
constexpr const char* defaultIconName = "korval.ico";
constexpr const char* manifestName = "launcher.manifest";

// Files, bytes and a percentage on one line of stderr, rewritten in place at most ten times a second;
// only when stderr is a terminal, so that logs and pipes get the summary and nothing else.
class Progress {
 public:
  Progress(const PackPlan& plan, bool quiet) : enabled_(!quiet && stderrIsTerminal()) {
    uint64_t offset = 0;
    for (const PlannedFile& file : plan.files) {
      offset += recordStreamSize(file);
      recordEnds_.push_back(offset);
    }
    total_ = planStreamSize(plan);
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

// A whole input file; its failures are MappedFile's FileError, which names the file.
std::vector<uint8_t> readBytes(const fs::path& path) {
  MappedFile mapped(path);
  return std::vector<uint8_t>(mapped.bytes().begin(), mapped.bytes().end());
}

// What every pack starts from, installed next to the tool: <prefix>/bin/korval-onefile and
// <prefix>/lib/korval-onefile/ with the launcher image, the default icon and the manifest.
fs::path launcherFilesDirectory() {
  if (const char* overridden = std::getenv("KORVAL_ONEFILE_LIB_DIR")) return pathFromUtf8(overridden);
  return ownExecutablePath().parent_path().parent_path() / "lib" / "korval-onefile";
}

struct LauncherFiles {
  std::vector<uint8_t> image;
  std::vector<uint8_t> defaultIcon;
  std::string manifest;
};

LauncherFiles readLauncherFiles() {
  fs::path directory = launcherFilesDirectory();
  for (const char* file : {launcherImageName, defaultIconName, manifestName}) {
    if (!fs::exists(directory / file)) {
      throw FileError(directory / file, "it is missing (the tool's files are incomplete; reinstall, or ./dev build)");
    }
  }
  LauncherFiles files;
  files.image = readBytes(directory / launcherImageName);
  files.defaultIcon = readBytes(directory / defaultIconName);
  std::vector<uint8_t> manifest = readBytes(directory / manifestName);
  files.manifest.assign(manifest.begin(), manifest.end());
  return files;
}

void checkResourceText(const std::string& text, const std::string& what) {
  if (std::optional<std::string> problem = versionTextProblem(text)) {
    throw std::runtime_error("cannot pack: the " + what + " " + *problem);
  }
}

// An output inside the folder would be packed by the next pack into the launcher that replaces it,
// and so on, each launcher a little larger: refused before anything is read.
void checkOutputOutsideFolder(const fs::path& output, const fs::path& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) return;  // planDirectory says what is wrong with it
  fs::path folder = fs::canonical(directory, error);
  if (error) return;
  fs::path written = fs::weakly_canonical(fs::absolute(output, error), error);
  if (error) return;
  auto [folderEnd, writtenAt] = std::mismatch(folder.begin(), folder.end(), written.begin(), written.end());
  if (folderEnd == folder.end()) {
    throw FileError(output, "the output is inside " + quotedPath(directory) +
                                ", the folder being packed (the next pack would carry it); write it elsewhere");
  }
}

// Windows can neither start nor even open a program named after a device, whatever its extension, nor
// keep a name's last dot or blank: the launcher's own rule for a file name in its tree.
void checkOutputName(const fs::path& output) {
  std::optional<std::u16string> name = utf8ToUtf16(pathToUtf8(output.filename()));
  if (!name) return;  // checkResourceText says that the name is not UTF-8
  if (std::optional<std::string> why = checkNameComponent(*name)) {
    throw FileError(output, "Windows cannot start a program of that name: " + *why +
                                " (a name may not be CON, PRN, AUX, NUL, COM1 to COM9 or LPT1 to LPT9 with any "
                                "extension, hold < > : | ? *, or end in a dot or blank)");
  }
}

void reportWarnings(const PackPlan& plan) {
  for (const std::string& warning : plan.warnings) std::fprintf(stderr, "korval-onefile: warning: %s\n", warning.c_str());
}

// Fails the pack with every error, one line each; the last one is thrown, for main() to print.
void failOnErrors(std::vector<FileError> errors) {
  if (errors.empty()) return;
  for (size_t i = 0; i + 1 < errors.size(); ++i) {
    std::fprintf(stderr, "korval-onefile: %s\n", toolErrorLine("pack", errors[i]).c_str());
  }
  throw errors.back();
}

}  // namespace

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

namespace {

// The output's path and the version resource's texts, as an application would ship them: the output
// named after the entry unless given, the product after the output, the description after the
// product; an absent company or copyright stays absent rather than empty. All checked.
struct OutputNames {
  fs::path output;
  VersionFields version;
};

OutputNames resolveOutputNames(const PackRequest& request) {
  std::optional<std::string> version = normalizeVersion(request.version.empty() ? "0.0.0.0" : request.version);
  if (!version) {
    throw std::runtime_error("cannot pack: version '" + request.version + "' is not one to four numbers 0-65535 joined by dots");
  }
  OutputNames names;
  names.output = request.output;
  if (names.output.empty()) names.output = pathFromUtf8(pathToUtf8(pathFromUtf8(request.entry).stem()) + ".exe");
  std::string product = request.product.empty() ? pathToUtf8(names.output.stem()) : request.product;
  names.version = {.productName = product,
                   .version = *version,
                   .fileDescription = request.description.empty() ? product : request.description,
                   .companyName = request.company,
                   .legalCopyright = request.copyright,
                   .originalFilename = pathToUtf8(names.output.filename()),
                   .internalName = pathToUtf8(names.output.stem()),
                   .productVersion = request.productVersion};
  // The file name first: the product name and description may be taken from it.
  checkResourceText(names.version.originalFilename, "output's file name");
  checkResourceText(names.version.productName, "product name");
  checkResourceText(names.version.fileDescription, "description");
  checkResourceText(names.version.companyName, "company name");
  checkResourceText(names.version.legalCopyright, "copyright");
  checkResourceText(names.version.productVersion, "product version");
  checkOutputName(names.output);
  return names;
}

// The manifest given with --manifest, checked; empty when none was given.
std::string readManifestOption(const fs::path& path) {
  if (path.empty()) return {};
  std::vector<uint8_t> bytes = readBytes(path);
  std::string text(bytes.begin(), bytes.end());
  try {
    readManifest(text);
  } catch (const ManifestError& error) {
    throw FileError(path, std::string("not a manifest the launcher can carry: ") + error.what());
  }
  return text;
}

// The icon given with --icon, checked; empty when none was given.
std::vector<uint8_t> readIconOption(const fs::path& path) {
  if (path.empty()) return {};
  std::vector<uint8_t> icon = readBytes(path);
  try {
    checkIconFile(icon);
  } catch (const IconError& error) {
    throw FileError(path, std::string("not an icon file the launcher can carry: ") + error.what());
  }
  return icon;
}

// The launcher keeps its in-use mark at the top of every per-run tree, and its marker at the top of a
// persistent one (which falls back to per-run trees): an application's file may not take either name.
void checkLauncherNamesAreFree(const PackPlan& plan, const fs::path& directory, TargetMode mode) {
  const std::u16string inUseMark = foldWindowsCase(*utf8ToUtf16(IN_USE_MARK_NAME_TEXT));
  const std::u16string marker = foldWindowsCase(*utf8ToUtf16(TREE_MARKER_NAME_TEXT));
  for (const PlannedFile& file : plan.files) {
    std::u16string name = foldWindowsCase(file.name);
    if (name == inUseMark || (mode == TargetMode::persistent && name == marker)) {
      throw FileError(directory / pathFromUtf8(displayName(file.name)),
                      name == inUseMark ? "every launcher keeps its in-use mark under that name"
                                        : "a persistent launcher keeps its marker under that name");
    }
  }
}

// What the entry is, and an entry program's own icon (empty for a library, or when --icon is given,
// or when the program has none); an icon that cannot be read becomes a warning of the plan.
struct ClassifiedEntry {
  EntryInfo info;
  std::vector<uint8_t> icon;
  std::optional<ProgramVersion> version;  // an entry program's version resource, when it has one
  std::string executionLevel;             // the elevation an entry program's own manifest asks for
};

ClassifiedEntry classifyPlannedEntry(PackPlan& plan, const PackRequest& request) {
  fs::path given = request.directory / pathFromUtf8(request.entry);
  MappedFile entryImage(plan.files.front().source);
  std::string why;
  std::optional<EntryInfo> classified = classifyEntry(entryImage.bytes(), &why);
  if (!classified) {
    throw FileError(given, why + " (the entry must be an x86-64 DLL exporting run_code, or an x86-64 program)");
  }
  ClassifiedEntry entry{*classified, {}, std::nullopt, {}};
  // A wrapped program shows its own icon, as people expect of it, unless another is given.
  if (entry.info.kind == EntryKind::program && request.icon.empty()) {
    try {
      if (auto found = programIcon(entryImage.bytes())) {
        checkIconFile(*found);
        entry.icon = std::move(*found);
      }
    } catch (const std::exception& error) {
      plan.warnings.push_back("the icon of " + quotedPath(given) + " cannot be read (" + error.what() +
                              "): the launcher shows the default icon");
    }
  }
  // And its version resource, which Explorer shows beside the icon.
  if (entry.info.kind == EntryKind::program) {
    try {
      entry.version = programVersion(entryImage.bytes());
    } catch (const std::exception& error) {
      plan.warnings.push_back("the version resource of " + quotedPath(given) + " cannot be read (" + error.what() +
                              "): none of it is taken");
    }
    // And the elevation that its own manifest asks for, which its launcher must already have.
    try {
      std::span<const uint8_t> bytes = entryImage.bytes();
      if (auto manifest = firstResource(bytes, parsePeImage(bytes), rtManifest)) {
        entry.executionLevel =
            requestedExecutionLevel(std::string_view(reinterpret_cast<const char*>(manifest->data()), manifest->size()));
      }
    } catch (const std::exception&) {
      // A manifest the tool cannot read is the loader's to judge; the hint below is then not given.
    }
  }
  return entry;
}

// The summary on stdout: what was packed at which level, which launcher, which target directory.
void printSummary(const fs::path& output, const BlockSummary& summary, int level, const LauncherSettings& settings,
                  const ClassifiedEntry& entry, const PlannedFile& entryFile, const TargetTemplate& target,
                  std::chrono::steady_clock::time_point started) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uint64_t launcherBytes = fs::file_size(output);
  double ratio = summary.contentBytes != 0
                     ? 100.0 * static_cast<double>(summary.blockBytes) / static_cast<double>(summary.contentBytes)
                     : 0.0;
  std::printf("%s: %llu %s, %s packed to %s (%.1f%%) at level %d, launcher %s, %.1f s\n", pathToUtf8(output).c_str(),
              static_cast<unsigned long long>(summary.files), summary.files == 1 ? "file" : "files",
              formatBytes(summary.contentBytes).c_str(), formatBytes(summary.blockBytes).c_str(), ratio, level,
              formatBytes(launcherBytes).c_str(), seconds);
  std::printf("%s launcher %s %s\n", settings.subsystem == subsystemConsole ? "console" : "GUI",
              entry.info.kind == EntryKind::program ? "starting the program" : "loading the entry library",
              displayName(entryFile.name).c_str());
  auto identity = settings.constants.find(launcherConstantTreeIdentity);
  std::printf("%s\n", describeTargetTemplate(target, identity != settings.constants.end() ? identity->second : "").c_str());
}

// An output whose folder is missing would fail only when written, after the compression.
void checkOutputFolder(const fs::path& output) {
  fs::path folder = output.parent_path();
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) return;
  throw FileError(output, fs::exists(folder, error) ? "its folder " + quotedPath(folder) + " is a file"
                                                    : "its folder " + quotedPath(folder) + " is missing");
}

// The summary's lines for what pack was asked beyond the defaults.
void printPackNotes(const PackRequest& request, const PackPlan& plan, const std::vector<std::string>& taken) {
  if (!request.excludes.empty()) {
    std::printf("left out by --exclude: %llu %s, %s\n", static_cast<unsigned long long>(plan.excludedFiles),
                plan.excludedFiles == 1 ? "file" : "files", formatBytes(plan.excludedBytes).c_str());
  }
  if (!taken.empty()) {
    std::string fields;
    for (const std::string& field : taken) fields += (fields.empty() ? "" : ", ") + field;
    std::printf("taken from the entry program's version resource: %s\n", fields.c_str());
  }
  if (!request.manifest.empty()) {
    std::printf("manifest %s\n", quotedPath(request.manifest).c_str());
  } else if (request.requireAdministrator || request.utf8CodePage) {
    std::printf("manifest: the default, with %s\n",
                request.requireAdministrator && request.utf8CodePage ? "requireAdministrator and the UTF-8 code page"
                : request.requireAdministrator                       ? "requireAdministrator"
                                                                     : "the UTF-8 code page");
  }
}

// One line for each DLL collected from a --dll-path folder, and for each candidate passed over there.
void printCollected(const DllClosure& dlls) {
  for (const CollectedDll& dll : dlls.collected) {
    std::string size = formatBytes(dll.file.size);
    if (dll.file.content) size += ", " + formatBytes(dll.originalSize) + " with its debug sections";
    std::printf("collected %s from %s (%s)\n", displayName(dll.file.name).c_str(), pathToUtf8(dll.folder).c_str(),
                size.c_str());
  }
  for (const std::string& note : dlls.notes) std::printf("%s\n", note.c_str());
}

}  // namespace

int runPack(const PackRequest& request) {
  auto started = std::chrono::steady_clock::now();
  OutputNames names = resolveOutputNames(request);
  TargetTemplate target = checkTargetTemplate(request.targetDirectory);
  Exclusions exclusions(request.excludes);
  checkOutputOutsideFolder(names.output, request.directory);
  checkOutputFolder(names.output);
  // The icon and the manifest before the folder's walk: a mistyped name is found in an instant.
  std::vector<uint8_t> icon = readIconOption(request.icon);
  std::string manifest = readManifestOption(request.manifest);
  PackPlan plan = planDirectory(request.directory, pathFromUtf8(request.entry), exclusions);
  checkLauncherNamesAreFree(plan, request.directory, target.mode);
  ClassifiedEntry entry = classifyPlannedEntry(plan, request);
  std::vector<std::string> taken;
  if (entry.version) {
    GivenVersionOptions given{.product = !request.product.empty(),
                              .version = !request.version.empty(),
                              .productVersion = !request.productVersion.empty(),
                              .company = !request.company.empty(),
                              .description = !request.description.empty(),
                              .copyright = !request.copyright.empty()};
    taken = takeProgramVersion(*entry.version, given, names.version, plan.warnings);
  }
  DllClosure dlls = collectDlls(plan, entry.info.kind, {request.dllPaths, request.allowMissing, request.keepDebug});
  failOnErrors(std::move(dlls.errors));
  std::vector<PlannedFile> collected;
  for (const CollectedDll& dll : dlls.collected) collected.push_back(dll.file);
  addPlannedFiles(plan, std::move(collected));
  for (std::string& warning : dlls.warnings) plan.warnings.push_back(std::move(warning));

  LauncherFiles files = readLauncherFiles();
  if (manifest.empty()) {
    try {
      manifest = applyManifestSwitches(files.manifest, {.requireAdministrator = request.requireAdministrator,
                                                        .utf8CodePage = request.utf8CodePage});
    } catch (const ManifestError& error) {
      throw FileError(launcherFilesDirectory() / manifestName,
                      std::string("the default manifest cannot be used (reinstall, or ./dev build): ") + error.what());
    }
  }
  // API oddity: CreateProcessW cannot raise the elevation prompt; it fails with ERROR_ELEVATION_REQUIRED
  // (740) for a program that asks for more rights than its parent has, so the launcher must ask first.
  if ((entry.executionLevel == "requireAdministrator" || entry.executionLevel == "highestAvailable") &&
      requestedExecutionLevel(manifest) != "requireAdministrator") {
    plan.warnings.push_back(quotedPath(request.directory / pathFromUtf8(request.entry)) +
                            " asks for administrator rights in its manifest (" + entry.executionLevel +
                            "); a launcher without them cannot start it (error 740): pack with --require-admin");
  }
  if (request.strict) {
    std::vector<FileError> errors;
    for (const std::string& warning : plan.warnings) errors.emplace_back(request.directory, warning + " (--strict)");
    failOnErrors(std::move(errors));
  }
  // Only once the pack is going ahead: a failing pack says one thing.
  reportWarnings(plan);

  Progress progress(plan, request.quiet);
  BlockOptions options;
  if (request.level != 0) options.level = request.level;
  options.checksum = request.checksum;
  options.progress = [&](uint64_t bytes) { progress.update(bytes); };
  std::ostringstream encoded;
  BlockSummary summary = writeBlock(plan, encoded, options);
  std::string block = std::move(encoded).str();

  progress.stage("writing the launcher...");
  LauncherSettings settings;
  settings.version = names.version;
  // The launcher's own subsystem: as asked, else an entry program's, else the window system's.
  settings.subsystem = request.subsystem != 0                    ? request.subsystem
                       : entry.info.kind == EntryKind::program ? entry.info.subsystem
                                                               : subsystemGui;
  settings.icon = !icon.empty() ? icon : !entry.icon.empty() ? entry.icon : files.defaultIcon;
  LauncherConstants& constants = settings.constants;
  constants.emplace(launcherConstantTargetTemplate, target.text);
  if (target.mode == TargetMode::persistent) constants.emplace(launcherConstantTreeIdentity, treeIdentity(summary.streamDigest));
  constants.emplace(entry.info.kind == EntryKind::program ? launcherConstantEntryProgram : launcherConstantEntryLibrary,
                    *utf16ToUtf8(plan.files.front().name));
  if (summary.contentBytes != 0) constants.emplace(launcherConstantTreeBytes, std::to_string(summary.contentBytes));
  if (!request.progressWindow) constants.emplace(launcherConstantNoProgress, "1");
  settings.manifest = manifest;
  std::vector<uint8_t> bytes;
  try {
    bytes = buildLauncherImage(files.image, std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()),
                               settings);
  } catch (const PeError& error) {
    throw FileError(launcherFilesDirectory() / launcherImageName, std::string("the launcher image is damaged: ") + error.what());
  }
  writeFileBeside(names.output, FileKind::executable, bytes);

  progress.clear();
  if (!request.quiet) {
    printSummary(names.output, summary, options.level, settings, entry, plan.files.front(), target, started);
    printPackNotes(request, plan, taken);
    printCollected(dlls);
  }
  return 0;
}

}  // namespace korval
