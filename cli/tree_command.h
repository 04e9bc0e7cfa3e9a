// `korval-onefile tree LAUNCHER.exe [--remove]`: where a persistent launcher keeps its tree, how large
// it is, and its removal, for an application's uninstaller and for the user who wants the space back.
// The names are the launcher's own (payload/tree_marker.h): the template's folder, then <identity>,
// with <identity>.lock, <identity>.staging and <identity>.trash-... beside it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korval {

// The template with the values a launcher gives its variables: folders ({TEMP}, {HOME},
// {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM}, {PROGRAM_BASE}) and the launcher's own ({PRODUCT},
// {VERSION}, ...), looked up by upper-case name. A variable that values lacks stays as written, as on
// Linux, where a Windows user's folders have no value. A folder's trailing backslashes are dropped, as
// the launcher drops them, so that "{TEMP}\x" has one separator.
std::string expandTreeTemplate(const std::string& templateText, const std::map<std::string, std::string>& values);

// Prints where the launcher at file keeps its tree: on Windows its path for the user who runs the
// tool, with its files and bytes when it exists; on Linux the template with the launcher's own values,
// the folders left for the machine that runs it. A per-run launcher keeps none and says so. Returns 0;
// throws FileError naming file when it is no launcher.
int runTree(const std::filesystem::path& file);

// Removes the launcher's tree, its lock and its staging directory, and what its starts moved aside,
// nothing else, while holding its lock as a start that unpacks holds it: refused (FileError, status 2)
// while any process of the application runs from the tree or a start unpacks it. Nothing to remove is
// no failure. Windows only: on Linux the tree is on another machine, and the refusal says so.
int runTreeRemove(const std::filesystem::path& file);

}  // namespace korval
