// The host tool's commands. Each returns the process exit status (0, or 2 after one line on stderr);
// errors are thrown as exceptions with that one line and printed by main().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paths/path_template.h"

namespace korval {

struct PackRequest {
  std::filesystem::path directory;
  std::string entry;
  std::filesystem::path output;      // empty: the entry's base name plus .exe, in the current directory
  std::string product;               // empty: the output's base name
  std::string version = "0.0.0.0";
  std::string company;               // empty: no CompanyName in the version resource
  std::string description;           // empty: the product name
  std::string copyright;             // empty: no LegalCopyright
  std::filesystem::path icon;        // empty: an entry program's own icon, else the default icon
  uint16_t subsystem = 0;            // --console or --gui; 0: an entry program's own, else the GUI
  std::string targetDirectory = PER_RUN_TARGET_TEMPLATE_TEXT;  // the launcher's target-directory template
  int level = 0;                     // 0: the default level
  bool checksum = true;              // false: the plain frame of blocks made before checksums
  bool progressWindow = true;        // false: the launcher never shows its progress window (--no-progress)
  std::string progressDelay;         // the window's delay in ms (hidden --progress-delay, for tests); empty: the launcher's own
  bool quiet = false;
  // The application's DLLs (cli/dll_closure.h): folders to collect from, absences to accept, and
  // whether collected DLLs keep their debug sections.
  std::vector<std::filesystem::path> dllPaths;
  std::vector<std::string> allowMissing;
  bool keepDebug = false;
  bool strict = false;               // every warning fails the pack
};

int runPack(const PackRequest& request);
// The raw block only, for the Windows build's test payloads: no entry check, no launcher.
int runBlock(const std::filesystem::path& directory, const std::string& entry, const std::filesystem::path& output,
             int level, bool checksum, bool quiet);
// A launcher around a ready block, which may be damaged on purpose: for the Windows build's test
// launchers, and for its test programs, whose own image (image) takes the block and the constants as
// the launcher image does. The rest as pack writes it by default.
struct WrapRequest {
  std::filesystem::path block;
  std::filesystem::path image;     // empty: the launcher image
  std::filesystem::path output;
  std::string product = "korval-onefile";
  std::string version = "0.0.0.0";
};
int runWrap(const WrapRequest& request);
int runList(const std::filesystem::path& file);
int runExtract(const std::filesystem::path& file, const std::filesystem::path& target);
int runVerify(const std::filesystem::path& file);

// Human-readable byte counts for summaries: "950 B", "12.3 KB", "150.0 MB".
std::string formatBytes(uint64_t bytes);

}  // namespace korval
