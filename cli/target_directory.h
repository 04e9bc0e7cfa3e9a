// The target-directory template of `pack --target-dir`, checked before anything is packed, and the
// identity that a persistent launcher's tree is named by.
#pragma once

#include <string>

#include "cli/sha256.h"

namespace korval {

enum class TargetMode {
  perRun,      // a fresh directory at every start, removed afterwards
  persistent,  // unpacked once into <expansion>\<identity>, reused by later starts
};

struct TargetTemplate {
  std::string text;  // as the launcher gets it: '/' written as '\'
  TargetMode mode;
};

// Checks a template as the launcher will expand it: known variable names only ({TEMP}, {PID}, ...;
// any case), every reference closed, a folder ({TEMP}, {HOME}, {CACHE_DIR}) or {PROGRAM_DIR} at its
// start and nowhere else, no character that a Windows path cannot hold. The template is persistent
// when it holds none of {PID}, {TIME}, {TIME_US}, {RANDOM}. Throws PackError with one line otherwise.
TargetTemplate checkTargetTemplate(const std::string& text);

// One line for the pack's summary: the template and what the launcher will do with it.
std::string describeTargetTemplate(const TargetTemplate& target, const std::string& identity);

// The first 128 bits of the digest in lower-case base32 without padding: 26 characters that every
// Windows file system stores as given (payload/tree_marker.h).
std::string treeIdentity(const Sha256::Digest& digest);

}  // namespace korval
