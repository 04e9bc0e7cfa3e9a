#include "cli/pack_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "cli/names.h"
#include "cli/platform.h"
#include "cli/tool_error.h"

namespace fs = std::filesystem;

namespace korval {

namespace {

// A file found by the walk, with its directory's components apart so that sorting keeps each
// directory's files together.
struct FoundFile {
  std::vector<std::u16string> directory;
  std::u16string fileName;
  fs::path source;
  uint64_t size;
};

std::u16string joinName(const std::vector<std::u16string>& directory, std::u16string_view fileName) {
  std::u16string name;
  for (const std::u16string& component : directory) {
    name += component;
    name += u'\\';
  }
  name += fileName;
  return name;
}

bool isInside(const fs::path& root, const fs::path& path) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end();
}

class DirectoryWalk {
 public:
  DirectoryWalk(const fs::path& shownRoot, const fs::path& realRoot, const Exclusions& exclusions)
      : shownRoot_(shownRoot), realRoot_(realRoot), exclusions_(exclusions) {}

  void walk(const fs::path& realDirectory, std::vector<std::u16string>& components, const fs::path& shown,
            std::vector<fs::path>& stack) {
    std::error_code error;
    fs::directory_iterator it(realDirectory, error);
    if (error) throw FileError(shown, error.message());
    bool empty = true;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      empty = false;
      visit(it->path(), components, shown / it->path().filename(), stack);
    }
    if (error) throw FileError(shown, error.message());
    if (empty && !components.empty()) {
      warnings.push_back("empty directory " + quotedPath(shown) + " is not carried: a block holds files only");
    }
  }

  std::vector<FoundFile> files;
  std::vector<std::string> warnings;
  uint64_t excludedFiles = 0;
  uint64_t excludedBytes = 0;

 private:
  // A file or folder that --exclude leaves out: counted for the summary, never read or checked, so
  // that what would stop a pack (a name Windows refuses, a link out of the folder) stops it no more.
  bool leaveOut(const fs::path& path, const std::vector<std::u16string>& components, const std::u16string& name) {
    if (exclusions_.empty()) return false;
    std::error_code error;
    bool folder = fs::is_directory(path, error);
    if (exclusions_.match(joinName(components, name), folder) == nullptr) return false;
    if (!folder) {
      ++excludedFiles;
      excludedBytes += fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
      return true;
    }
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (it->is_regular_file(ignored)) {
        ++excludedFiles;
        excludedBytes += it->file_size(ignored);
      }
    }
    return true;
  }

  void visit(const fs::path& path, std::vector<std::u16string>& components, const fs::path& shown,
             std::vector<fs::path>& stack) {
    std::string nativeName = pathToUtf8(path.filename());
    std::optional<std::u16string> name = utf8ToUtf16(nativeName);
    if (!name) throw FileError(shown, "name is not valid UTF-8");
    if (name->find(u'\\') != std::u16string::npos) {
      throw FileError(shown, "backslash in a file name (it separates directories on Windows)");
    }
    if (leaveOut(path, components, *name)) return;
    if (auto why = checkNameComponent(*name)) throw FileError(shown, *why);

    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error) throw FileError(shown, error.message());
    fs::path real = path;
    if (fs::is_symlink(status)) {
      real = fs::canonical(path, error);
      if (error) throw FileError(shown, "broken symbolic link");
      if (!isInside(realRoot_, real)) {
        throw FileError(shown, "symbolic link leaves " + quotedPath(shownRoot_));
      }
      status = fs::status(real, error);
      if (error) throw FileError(shown, error.message());
    }

    if (fs::is_directory(status)) {
      fs::path canonical = fs::canonical(real, error);
      if (error) throw FileError(shown, error.message());
      if (std::find(stack.begin(), stack.end(), canonical) != stack.end()) {
        throw FileError(shown, "symbolic link loop");
      }
      stack.push_back(canonical);
      components.push_back(*name);
      walk(real, components, shown, stack);
      components.pop_back();
      stack.pop_back();
      return;
    }
    if (!fs::is_regular_file(status)) throw FileError(shown, "not a regular file");

    // Opened now, not only when compressing, so that the user hears of it before minutes of work.
    if (!std::ifstream(real, std::ios::binary)) {
      throw FileError(shown, std::strerror(errno));
    }
    uint64_t size = fs::file_size(real, error);
    if (error) throw FileError(shown, error.message());
    files.push_back(FoundFile{components, *name, real, size});
  }

  fs::path shownRoot_;
  fs::path realRoot_;
  const Exclusions& exclusions_;
};

// The folder's real path, after checking that it is a folder.
fs::path realFolder(const fs::path& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    if (fs::exists(directory, error)) throw FileError(directory, "it is a file; pack takes the application's folder");
    throw FileError(directory, "no such folder");
  }
  fs::path realRoot = fs::canonical(directory, error);
  if (error) throw FileError(directory, error.message());
  return realRoot;
}

// --entry as the record name it must have, and as the path relative to the folder that messages show.
struct EntryName {
  std::u16string name;
  fs::path relative;
};

EntryName resolveEntryName(const fs::path& directory, const fs::path& realRoot, const fs::path& entry) {
  std::error_code error;
  // Backslashes in --entry are taken as separators: a Linux name holding one is refused anyway.
  std::string entryText = pathToUtf8(entry);
  std::replace(entryText.begin(), entryText.end(), '\\', '/');
  fs::path entryPath = pathFromUtf8(entryText).lexically_normal();
  // An absolute entry, as a shell's completion gives it, is taken when it lies inside the folder.
  if (entryPath.is_absolute()) {
    fs::path real = fs::weakly_canonical(entryPath, error);
    if (error || !isInside(realRoot, real) || real == realRoot) {
      throw FileError(entry, "the entry is not inside " + quotedPath(directory) + "; give it relative to the folder");
    }
    entryPath = real.lexically_relative(realRoot);
  }
  if (entryText.empty() || entryPath.empty() || *entryPath.begin() == "..") {
    throw FileError(directory / entry, "the entry is not inside " + quotedPath(directory));
  }
  std::vector<std::u16string> components;
  for (const fs::path& part : entryPath) {
    if (part.empty() || part == ".") continue;
    std::optional<std::u16string> unit = utf8ToUtf16(pathToUtf8(part));
    if (!unit) throw FileError(directory / entryPath, "name is not valid UTF-8");
    components.push_back(*unit);
  }
  if (components.empty()) throw FileError(directory / entry, "the entry must name a file");
  return EntryName{joinName({components.begin(), components.end() - 1}, components.back()), entryPath};
}

// Windows file systems ignore case: two names that differ only in it would unpack as one file. Each
// name claims its folding; a second name with the same folding is refused, naming the first.
class CaseClaims {
 public:
  void claim(const std::u16string& name, const fs::path& shown) {
    auto [at, added] = seen_.emplace(foldWindowsCase(name), name);
    if (!added && at->second != name) {
      throw FileError(shown, "Windows would take it for '" + displayName(at->second) + "' (names differ only in case)");
    }
  }

 private:
  std::map<std::u16string, std::u16string> seen_;
};

// The found files as planned records: checked names, each directory and file claimed once, the entry
// first.
PackPlan planFiles(const fs::path& directory, std::vector<FoundFile>& found, const EntryName& entry) {
  PackPlan plan;
  CaseClaims claims;
  std::optional<PlannedFile> entryFile;
  for (FoundFile& file : found) {
    std::u16string name = joinName(file.directory, file.fileName);
    fs::path shown = directory;
    for (const std::u16string& part : file.directory) shown /= pathFromUtf8(displayName(part));
    shown /= pathFromUtf8(displayName(file.fileName));
    if (auto why = checkRecordName(name)) throw FileError(shown, *why);
    std::u16string prefix;
    for (const std::u16string& part : file.directory) {
      prefix += part;
      claims.claim(prefix, shown);
      prefix += u'\\';
    }
    claims.claim(name, shown);

    PlannedFile planned{name, file.source, file.size, nullptr};
    plan.contentBytes += file.size;
    if (name == entry.name) {
      entryFile = std::move(planned);
    } else {
      plan.files.push_back(std::move(planned));
    }
  }
  if (!entryFile) {
    fs::path shown = directory / entry.relative;
    std::error_code error;
    if (fs::is_directory(shown, error)) throw FileError(shown, "the entry is a directory");
    // Linux tells names apart by case and Windows does not: a near miss is worth naming.
    std::u16string folded = foldWindowsCase(entry.name);
    for (const PlannedFile& file : plan.files) {
      if (foldWindowsCase(file.name) == folded) {
        throw FileError(shown, "no such entry (did you mean '" + displayName(file.name) + "'?)");
      }
    }
    throw FileError(shown, "no such entry");
  }
  plan.files.insert(plan.files.begin(), std::move(*entryFile));
  return plan;
}

// The entry, or a folder above it, matched by --exclude: refused before the walk.
void checkEntryNotExcluded(const fs::path& directory, const EntryName& entry, const Exclusions& exclusions) {
  std::u16string_view name = entry.name;
  for (size_t end = name.find(u'\\'); end != std::u16string_view::npos; end = name.find(u'\\', end + 1)) {
    if (const std::string* pattern = exclusions.match(name.substr(0, end), true)) {
      throw FileError(directory / entry.relative, "--exclude '" + *pattern + "' leaves out the entry's folder");
    }
  }
  if (const std::string* pattern = exclusions.match(name, false)) {
    throw FileError(directory / entry.relative, "--exclude '" + *pattern + "' leaves out the entry");
  }
}

}  // namespace

PackPlan planDirectory(const fs::path& directory, const fs::path& entry, const Exclusions& exclusions) {
  fs::path realRoot = realFolder(directory);
  EntryName entryName = resolveEntryName(directory, realRoot, entry);
  checkEntryNotExcluded(directory, entryName, exclusions);

  DirectoryWalk walk(directory, realRoot, exclusions);
  std::vector<std::u16string> components;
  std::vector<fs::path> stack{realRoot};
  walk.walk(directory, components, directory, stack);
  std::sort(walk.files.begin(), walk.files.end(), [](const FoundFile& a, const FoundFile& b) {
    if (a.directory != b.directory) return a.directory < b.directory;
    return a.fileName < b.fileName;
  });

  PackPlan plan = planFiles(directory, walk.files, entryName);
  plan.warnings = std::move(walk.warnings);
  plan.excludedFiles = walk.excludedFiles;
  plan.excludedBytes = walk.excludedBytes;
  return plan;
}

void addPlannedFiles(PackPlan& plan, std::vector<PlannedFile> files) {
  if (files.empty()) return;
  for (PlannedFile& file : files) {
    plan.contentBytes += file.size;
    plan.files.push_back(std::move(file));
  }
  // planDirectory's order: by folder, then by name; a name's folders are its parts before the last.
  auto split = [](const std::u16string& name) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t slash; (slash = name.find(u'\\', start)) != std::u16string::npos; start = slash + 1) {
      parts.push_back(name.substr(start, slash - start));
    }
    return std::make_pair(parts, name.substr(start));
  };
  std::stable_sort(plan.files.begin() + 1, plan.files.end(),
                   [&](const PlannedFile& a, const PlannedFile& b) { return split(a.name) < split(b.name); });
}

uint64_t recordStreamSize(const PlannedFile& file) {
  return 2 * (file.name.size() + 1) + 8 + file.size;
}

uint64_t planStreamSize(const PackPlan& plan) {
  uint64_t size = 2;  // the end marker
  for (const PlannedFile& file : plan.files) size += recordStreamSize(file);
  return size;
}

}  // namespace korval
