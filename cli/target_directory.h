// The target-directory template of `pack --target-dir`, checked before anything is packed, and the
// identity that a persistent launcher's tree is named by.
#pragma once

#include <string>

#include "cli/sha256.h"
#include "paths/template_variables.h"

namespace korval {

enum class TargetMode {
  perRun,      // a fresh directory at every start, removed afterwards
  persistent,  // unpacked once into <expansion>\<identity>, reused by later starts
};

struct TargetTemplate {
  std::string text;  // as the launcher gets it: '/' written as '\'
  TargetMode mode;
};

// Checks a template as the launcher will expand it: the variables of paths/template_variables.h only
// (any case) and none that names the program, every reference closed, a folder that a template starts
// with ({CACHE_DIR}, ...) at its start and no whole path elsewhere, no character that a Windows path
// cannot hold. The template is persistent when it holds no variable that differs per run ({PID},
// ...). Throws PackError with one line otherwise.
TargetTemplate checkTargetTemplate(const std::string& text);

// The variables whose kind keep accepts, in the table's order, as "{A}, {B}<lastJoin>{C}": for
// messages and the help, which then name the variables that the launcher knows.
std::string listTemplateVariables(bool (*keep)(TemplateVariableKind), const char* lastJoin);

// "{CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR}": the folders that a template starts with.
std::string startFolderList();

// One line for the pack's summary: the template and what the launcher will do with it.
std::string describeTargetTemplate(const TargetTemplate& target, const std::string& identity);

// The first 128 bits of the digest in lower-case base32 without padding: 26 characters that every
// Windows file system stores as given (payload/tree_marker.h).
std::string treeIdentity(const Sha256::Digest& digest);

}  // namespace korval
