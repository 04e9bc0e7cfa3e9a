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
  // The version resource's texts. Empty: an entry program's own, where it has a version resource;
  // else the product is the output's base name, the version 0.0.0.0, the description the product name,
  // and there is no CompanyName or LegalCopyright.
  std::string product;
  std::string version;
  std::string productVersion;        // the free-form ProductVersion text; empty: the version
  std::string company;
  std::string description;
  std::string copyright;
  std::filesystem::path icon;        // empty: an entry program's own icon, else the default icon
  uint16_t subsystem = 0;            // --console or --gui; 0: an entry program's own, else the GUI
  std::string targetDirectory = PER_RUN_TARGET_TEMPLATE_TEXT;  // the launcher's target-directory template
  int level = 0;                     // 0: the default level
  bool checksum = true;              // false: the plain frame of blocks made before checksums
  bool progressWindow = true;        // false: the launcher never shows its progress window (--no-progress)
  std::filesystem::path manifest;    // the user's manifest; empty: the default one with the switches below
  bool requireAdministrator = false;  // --require-admin
  bool utf8CodePage = false;         // --utf8
  std::vector<std::string> excludes;  // --exclude patterns (cli/exclusions.h)
  bool quiet = false;
  // The application's DLLs (cli/dll_closure.h): folders to collect from, absences to accept, and
  // whether collected DLLs keep their debug sections.
  std::vector<std::filesystem::path> dllPaths;
  std::vector<std::string> allowMissing;
  bool keepDebug = false;
  bool strict = false;               // every warning fails the pack
};

int runPack(const PackRequest& request);
int runList(const std::filesystem::path& file);
int runExtract(const std::filesystem::path& file, const std::filesystem::path& target);
int runVerify(const std::filesystem::path& file);
// tree and tree --remove: cli/tree_command.h.

// Human-readable byte counts for summaries: "950 B", "12.3 KB", "150.0 MB".
std::string formatBytes(uint64_t bytes);

}  // namespace korval
