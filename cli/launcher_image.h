// Building a launcher from the prebuilt launcher image: the constants record, the payload block and the
// resource section written behind its sections (base/image_sections.h), with the tool's own PE writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/resource_section.h"

namespace korval {

struct LauncherSettings {
  VersionFields version;          // the version resource; productName and version are also constants
  std::string targetTemplate;     // UTF-8; empty: the per-run template
  std::string treeIdentity;       // a persistent launcher's identity; empty: per run
  std::vector<uint8_t> icon;      // an .ico file's bytes
  std::string manifest;           // the application manifest, UTF-8 XML
  uint16_t subsystem = 0;         // 0: the image's own
  bool consoleLauncher = false;   // Ctrl-C and Ctrl-Break are the application's (a console launcher)
  std::string entryProgram;       // an entry program's record name, UTF-8; empty: an entry library
  uint64_t treeBytes = 0;         // the files' bytes, for the progress window; 0: unknown, no window
  bool noProgress = false;        // never a progress window (pack --no-progress)
  std::string progressDelay;      // the window's delay in ms, decimal; empty: the launcher's own (tests)
};

// The payload's first byte starts on a page of the file: Wine maps a section straight from the file
// only then, and reads any other section whole at every process start (for a 43 MB payload the child
// started in 204 ms unaligned against 54 ms aligned).
constexpr uint32_t payloadFileAlignment = 4096;

// The constants record of base/image_sections.h holding the given keys and UTF-8 texts, in order.
std::vector<uint8_t> constantsRecord(const std::vector<std::pair<uint32_t, std::string>>& entries);

// The finished launcher: image with the constants, block and resources added. Throws PeError (the
// image cannot take them) or IconError (the icon cannot be carried).
std::vector<uint8_t> buildLauncherImage(std::span<const uint8_t> image, std::span<const uint8_t> block,
                                        const LauncherSettings& settings);

}  // namespace korval
