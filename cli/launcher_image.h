// Building a launcher from the prebuilt launcher image: the constants record, the payload block and the
// resource section written behind its sections (base/image_sections.h), with the tool's own PE writer.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/image_sections.h"
#include "cli/pe_image.h"
#include "cli/resource_section.h"

namespace korval {

// The constants a launcher is packed with, by key (base/image_sections.h says what each key means and
// how the launcher reads it), as UTF-8 text. A key left out reads in the launcher as empty text, its
// "not set"; adding a constant takes its key there, the line of `pack` that sets it here and the
// launcher's reading of it, nothing more.
using LauncherConstants = std::map<LauncherConstant, std::string>;

struct LauncherSettings {
  VersionFields version;          // the version resource; its productName and version are also constants
  LauncherConstants constants;    // all others
  std::vector<uint8_t> icon;      // an .ico file's bytes
  std::string manifest;           // the application manifest, UTF-8 XML
  uint16_t subsystem = 0;         // 0: the image's own
};

// The payload's first byte starts on a page of the file: Wine maps a section straight from the file
// only then, and reads any other section whole at every process start (for a 43 MB payload the child
// started in 204 ms unaligned against 54 ms aligned).
constexpr uint32_t payloadFileAlignment = 4096;

// The constants record of base/image_sections.h holding the given keys and UTF-8 texts, in order.
std::vector<uint8_t> constantsRecord(const std::vector<std::pair<uint32_t, std::string>>& entries);

// The constants of a finished launcher, read from its constants section as the launcher reads them:
// an entry that runs past the section or lacks its zero unit ends the reading. Empty when the image
// has no such section (a launcher of version 0.1, made around a ready block).
LauncherConstants readLauncherConstants(std::span<const uint8_t> file, const PeImage& image);

// The finished launcher: image with the constants, block and resources added. Throws PeError (the
// image cannot take them) or IconError (the icon cannot be carried).
std::vector<uint8_t> buildLauncherImage(std::span<const uint8_t> image, std::span<const uint8_t> block,
                                        const LauncherSettings& settings);

}  // namespace korval
