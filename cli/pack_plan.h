// Planning a pack, its first stage: what a block of an application directory holds, in which order and
// under which names, checked against what Windows can hold and what the format allows before a byte is
// compressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/exclusions.h"
#include "cli/tool_error.h"

namespace korval {

// A setting the user gave cannot be packed (not a file: those are FileError). what() is one line.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file of a planned block.
struct PlannedFile {
  std::u16string name;              // as stored: relative, backslash-separated
  std::filesystem::path source;     // where its bytes come from
  uint64_t size = 0;
  // When set, the record's bytes, which differ from source's (a collected DLL without its debug
  // sections, cli/debug_strip.h); size is theirs.
  std::shared_ptr<const std::vector<uint8_t>> content;
};

struct PackPlan {
  std::vector<PlannedFile> files;       // the entry (a library or a program) first
  std::vector<std::string> warnings;    // one line each: things that will not be carried
  uint64_t contentBytes = 0;            // sum of the files' sizes
  uint64_t excludedFiles = 0;           // files that --exclude left out, and their bytes
  uint64_t excludedBytes = 0;
};

// A record's length in the record stream: its name, the zero unit, the size and the content.
uint64_t recordStreamSize(const PlannedFile& file);
// The record stream's length for a plan: every record, and the end marker.
uint64_t planStreamSize(const PackPlan& plan);

// Walks directory and lists what a block of it holds: entry (relative to directory, '/' or '\'
// separators, or absolute and inside directory) first, then every other regular file, sorted by
// directory and then by name so that a directory's files stay together. Symbolic links are followed
// while they stay inside directory. Throws FileError for the first thing that cannot be packed: a
// missing folder or entry, a file given as the folder, an entry outside it, a bad name, a link that
// leaves the directory or loops, a file that is not regular or cannot be read, two names that Windows
// would take for the same file. Empty directories become warnings. What exclusions match is left out
// unread and unchecked, and counted; an entry that they match is refused (FileError).
PackPlan planDirectory(const std::filesystem::path& directory, const std::filesystem::path& entry,
                       const Exclusions& exclusions = {});

// Adds files to a plan (DLLs that pack collected) in planDirectory's order, after the entry; their
// bytes count into contentBytes. Their names must be new to the plan.
void addPlannedFiles(PackPlan& plan, std::vector<PlannedFile> files);

}  // namespace korval
