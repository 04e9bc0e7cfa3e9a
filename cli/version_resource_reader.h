// An entry program's own version resource (VS_VERSIONINFO), read from the file in memory as the
// system's version library reads it, and taken over into the launcher's where `pack` was not told
// otherwise: a wrapped program's launcher then shows the program's product, company and version in
// Explorer's Details tab, as its icon already does. Never trusts a length in the resource.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/resource_section.h"

namespace korval {

struct ProgramVersion {
  std::string productVersionNumbers;          // the fixed block's product version, a.b.c.d; empty without one
  std::map<std::string, std::string> strings;  // the first string table's texts by key, UTF-8
};

// The version resource of a PE image's first RT_VERSION entry, or nullopt when it has none. Throws
// PeError when the resource directory lies outside the file or the resource is damaged.
std::optional<ProgramVersion> programVersion(std::span<const uint8_t> file);

// The same for the resource's own bytes (VS_VERSIONINFO and what it holds). Throws PeError.
ProgramVersion readVersionResource(std::span<const uint8_t> data);

// Which of pack's options were given: each one given keeps its field from being taken over.
struct GivenVersionOptions {
  bool product = false;
  bool version = false;
  bool productVersion = false;
  bool company = false;
  bool description = false;
  bool copyright = false;
};

// Takes the program's fields into fields where the option of that field was not given: ProductName,
// the product version's numbers (and its ProductVersion text, unless --version or --product-version
// was given), CompanyName, FileDescription, LegalCopyright. A text that the launcher's resource cannot
// carry (a quote, a backslash, a control character, more than 4096 UTF-16 units) is not taken and
// becomes a warning naming the option that sets it. With the product name taken and no description
// given, the description follows the product as it does by default. Returns the names of the fields
// taken, in the resource's order, for the summary.
std::vector<std::string> takeProgramVersion(const ProgramVersion& program, const GivenVersionOptions& given,
                                            VersionFields& fields, std::vector<std::string>& warnings);

}  // namespace korval
