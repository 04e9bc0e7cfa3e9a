#include "cli/tree_command.h"

#include <cstdio>
#include <vector>

#include "base/image_sections.h"
#include "cli/commands.h"
#include "cli/launcher_image.h"
#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/tool_error.h"
#include "paths/path_template.h"
#include "paths/template_variables.h"
#include "payload/tree_marker.h"

#ifdef _WIN32
#include <windows.h>

#include <shlobj.h>
#endif

namespace fs = std::filesystem;

namespace korval {

namespace {

constexpr const char* notALauncher = "it is not a korval-onefile launcher";

// What a launcher says of its tree: the template and identity it was packed with, and the values of
// the variables that the launcher takes from itself.
struct LauncherTree {
  std::string templateText;
  std::string identity;  // empty: a per-run launcher
  std::map<std::string, std::string> values;
};

LauncherTree readLauncherTree(const fs::path& file) {
  MappedFile mapped(file);
  if (!looksLikePeImage(mapped.bytes())) throw FileError(file, notALauncher);
  LauncherConstants constants;
  try {
    constants = readLauncherConstants(mapped.bytes(), parsePeImage(mapped.bytes()));
  } catch (const PeError& error) {
    throw FileError(file, std::string(notALauncher) + " (" + error.what() + ")");
  }
  if (constants.empty()) throw FileError(file, std::string(notALauncher) + " (it carries no launcher constants)");
  auto constant = [&](LauncherConstant key) {
    auto found = constants.find(key);
    return found == constants.end() ? std::string() : found->second;
  };
  LauncherTree tree;
  tree.templateText = constant(launcherConstantTargetTemplate);
  if (tree.templateText.empty()) tree.templateText = PER_RUN_TARGET_TEMPLATE_TEXT;
  tree.identity = constant(launcherConstantTreeIdentity);
  for (const TemplateVariable& variable : templateVariables) {
    if (variable.value == TemplateValue::product) tree.values[variable.name] = constant(launcherConstantProductName);
    if (variable.value == TemplateValue::version) tree.values[variable.name] = constant(launcherConstantVersionText);
  }
  return tree;
}

const char* perRunLine =
    "per run: unpacked into a new folder at every start ({TEMP}\\onefile_...) and removed when the run ends; no "
    "tree stays";

#ifdef _WIN32

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

std::wstring wide(const std::string& text) {
  return pathFromUtf8(text).wstring();
}

std::string narrow(const std::wstring& text) {
  return pathToUtf8(fs::path(text));
}

// The system's words for an error, on one line.
std::string systemMessage(DWORD error) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 ? std::wstring(text, length) : L"error " + std::to_wstring(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) message.pop_back();
  return narrow(message);
}

std::string shellFolder(int folder) {
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return "";
  return narrow(path);
}

// The folders as the launcher finds them for the user who runs it, and the launcher's own path.
void addUserValues(LauncherTree& tree, const fs::path& file) {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length != 0 && length <= MAX_PATH) tree.values["TEMP"] = narrow(std::wstring(temp, length));
  tree.values["HOME"] = shellFolder(CSIDL_PROFILE);
  tree.values["CACHE_DIR"] = shellFolder(CSIDL_LOCAL_APPDATA);
  std::error_code error;
  fs::path program = fs::absolute(file, error);
  if (error) return;
  std::string text = narrow(program.make_preferred().wstring());
  tree.values["PROGRAM"] = text;
  tree.values["PROGRAM_DIR"] = text.substr(0, text.rfind('\\'));
  std::string base = text;
  if (base.size() > 4 && upper(base.substr(base.size() - 4)) == ".EXE") base.resize(base.size() - 4);
  tree.values["PROGRAM_BASE"] = base;
}

// The extended-length form, so that a tree deeper than MAX_PATH is read and removed whole, as the
// launcher writes it.
std::wstring extendedPath(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

bool existsAt(const std::wstring& path) {
  return GetFileAttributesW(extendedPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct TreeSize {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Files and bytes below directory; links are counted as entries, never followed.
void measureTree(const std::wstring& directory, TreeSize& size) {
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW(extendedPath(directory + L"\\*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
      measureTree(directory + L"\\" + name, size);
    } else {
      ++size.files;
      size.bytes += uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
    }
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
}

// Removes path and everything below it. A read-only file or folder is made writable first (an
// application may mark its files so, and DeleteFileW refuses them); a link (a junction, a symbolic
// link) is removed itself, never what it points at. Returns the first failure's error and path.
DWORD removeEntry(const std::wstring& path, std::wstring& failedAt) {
  std::wstring extended = extendedPath(path);
  DWORD attributes = GetFileAttributesW(extended.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    failedAt = path;
    return error;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(extended.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW(extendedPath(path + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
      std::vector<std::wstring> names;
      do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
      } while (FindNextFileW(listing, &found));
      FindClose(listing);
      for (const std::wstring& name : names) {
        if (DWORD error = removeEntry(path + L"\\" + name, failedAt); error != ERROR_SUCCESS) return error;
      }
    }
  }
  if (directory ? RemoveDirectoryW(extended.c_str()) : DeleteFileW(extended.c_str())) return ERROR_SUCCESS;
  failedAt = path;
  return GetLastError();
}

// The names beside the tree that its starts moved aside (<identity>.trash-...), as full paths.
std::vector<std::wstring> movedAside(const std::wstring& folder, const std::wstring& identity) {
  std::vector<std::wstring> paths;
  std::wstring prefix = identity + wide(TREE_TRASH_SUFFIX_TEXT);
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW(extendedPath(folder + L"\\" + prefix + L"*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return paths;
  do {
    // The pattern's match is the system's, which ignores case and matches short names too: the
    // launcher's names are exact.
    if (std::wstring(found.cFileName).starts_with(prefix)) paths.push_back(folder + L"\\" + found.cFileName);
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
  return paths;
}

// The tree's lock taken as a start takes it to unpack or swap the tree: no sharing, so that it is
// refused while any instance holds it shared (each running process of the application holds it
// until it ends) or another start holds it; and gone when closed, as when a start retires a tree.
class TreeLock {
 public:
  TreeLock(const fs::path& file, const std::wstring& path) {
    // A lock file that its last holder is deleting refuses opens with ERROR_ACCESS_DENIED for a
    // moment: a second at most, in short pauses. A start's probe of the lock holds it for
    // microseconds: a lock seen held three times, with pauses, is held by a running instance (the
    // launcher's own rule).
    for (int attempt = 0, sightings = 0;; ++attempt) {
      handle_ = CreateFileW(extendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) return;
      DWORD error = GetLastError();
      if (error == ERROR_SHARING_VIOLATION && ++sightings < 3) {
        Sleep(20);
        continue;
      }
      if (error == ERROR_SHARING_VIOLATION) {
        throw FileError(file, "the application runs from its tree, or a start is unpacking it (its lock " +
                                  narrow(path) + " is held); end it first");
      }
      if (error != ERROR_ACCESS_DENIED || attempt == 20) throw FileError(file, narrow(path) + ": " + systemMessage(error));
      Sleep(50);
    }
  }
  ~TreeLock() { CloseHandle(handle_); }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::string describeSize(uint64_t files, uint64_t bytes) {
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") + formatBytes(bytes);
}

#endif

}  // namespace

std::string expandTreeTemplate(const std::string& templateText, const std::map<std::string, std::string>& values) {
  std::string out;
  for (size_t at = 0; at < templateText.size();) {
    size_t close = templateText[at] == '{' ? templateText.find('}', at) : std::string::npos;
    if (close == std::string::npos) {
      out += templateText[at++];
      continue;
    }
    const TemplateVariable* variable = findTemplateVariable(templateText.data() + at + 1, close - at - 1);
    auto found = variable == nullptr ? values.end() : values.find(variable->name);
    if (found == values.end()) {
      out += templateText.substr(at, close + 1 - at);
    } else {
      out += found->second;
      if (variable->kind == TemplateVariableKind::startFolder) {
        while (!out.empty() && out.back() == '\\') out.pop_back();
      }
    }
    at = close + 1;
  }
  return out;
}

namespace {

// The folder that holds the launcher's tree: its template expanded for the user who runs the tool on
// Windows, and with the launcher's own values only on Linux.
std::string treeFolder(LauncherTree& tree, [[maybe_unused]] const fs::path& file) {
#ifdef _WIN32
  addUserValues(tree, file);
#endif
  return expandTreeTemplate(tree.templateText, tree.values);
}

}  // namespace

int runTree(const fs::path& file) {
  LauncherTree tree = readLauncherTree(file);
  if (tree.identity.empty()) {
    std::printf("%s\n", perRunLine);
    return 0;
  }
  std::string path = treeFolder(tree, file) + "\\" + tree.identity;
  std::printf("%s\n", path.c_str());
#ifdef _WIN32
  std::wstring wpath = wide(path);
  if (existsAt(wpath)) {
    TreeSize size;
    measureTree(wpath, size);
    std::printf("%s\n", describeSize(size.files, size.bytes).c_str());
  } else {
    std::printf("not unpacked: no start of it has run yet for this user, or the tree was removed\n");
  }
#else
  std::printf("on the Windows machine that runs it, in the folders of the user who starts it "
              "(korval-onefile.exe tree there prints the whole path)\n");
#endif
  return 0;
}

int runTreeRemove(const fs::path& file) {
  LauncherTree tree = readLauncherTree(file);
  if (tree.identity.empty()) {
    std::printf("nothing to remove: %s\n", perRunLine);
    return 0;
  }
#ifdef _WIN32
  std::wstring folder = wide(treeFolder(tree, file));
  std::wstring identity = wide(tree.identity);
  std::wstring path = folder + L"\\" + identity;
  std::wstring lock = path + wide(TREE_LOCK_SUFFIX_TEXT);
  std::wstring staging = path + wide(TREE_STAGING_SUFFIX_TEXT);
  if (!existsAt(path) && !existsAt(lock) && !existsAt(staging) && movedAside(folder, identity).empty()) {
    std::printf("nothing to remove: no tree at %s\n", narrow(path).c_str());
    return 0;
  }
  TreeSize size;
  bool treeThere = existsAt(path);
  std::vector<std::string> also = {"its lock"};
  {
    TreeLock held(file, lock);
    // Under the lock no start can begin to use, unpack or swap the tree: what is there stays there
    // until it is removed.
    if (treeThere) measureTree(path, size);
    std::vector<std::wstring> aside = movedAside(folder, identity);
    if (existsAt(staging)) also.push_back("its staging");
    if (!aside.empty()) also.push_back(std::to_string(aside.size()) + " moved aside by its starts");
    aside.insert(aside.begin(), {path, staging});
    for (const std::wstring& entry : aside) {
      std::wstring failedAt;
      if (DWORD error = removeEntry(entry, failedAt); error != ERROR_SUCCESS) {
        throw FileError(file, "cannot remove " + narrow(failedAt) + ": " + systemMessage(error));
      }
    }
  }
  std::string line = "removed " + narrow(path) + (treeThere ? " (" + describeSize(size.files, size.bytes) + ")" : " (not unpacked)");
  std::string list;
  for (size_t i = 0; i < also.size(); ++i) list += (i == 0 ? "" : i + 1 == also.size() ? " and " : ", ") + also[i];
  line += (also.size() == 1 ? " and " : ", ") + list;
  std::printf("%s\n", line.c_str());
  return 0;
#else
  throw FileError(file, "its tree is on the Windows machine that runs it; run korval-onefile.exe tree --remove there");
#endif
}

}  // namespace korval
