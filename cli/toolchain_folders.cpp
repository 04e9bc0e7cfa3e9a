#include "cli/toolchain_folders.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "cli/path_text.h"

namespace fs = std::filesystem;

namespace korval {

std::vector<fs::path> installedToolchainFolders() {
  std::vector<fs::path> folders;
  std::error_code error;
#ifdef _WIN32
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    fs::path folder = pathFromUtf8(entry);
    if ((fs::is_regular_file(folder / "g++.exe", error) || fs::is_regular_file(folder / "x86_64-w64-mingw32-g++.exe", error)) &&
        std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
#else
  std::vector<fs::path> versions;
  for (fs::directory_iterator it("/usr/lib/gcc/x86_64-w64-mingw32", error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) versions.push_back(it->path());
  }
  std::sort(versions.begin(), versions.end());
  folders = versions;
  for (const char* folder : {"/usr/x86_64-w64-mingw32/lib", "/usr/x86_64-w64-mingw32/bin"}) {
    if (fs::is_directory(folder, error)) folders.emplace_back(folder);
  }
#endif
  return folders;
}

std::string shellArgument(const fs::path& path) {
  std::string text = pathToUtf8(path);
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:\\").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string toolchainHint(const std::vector<fs::path>& holding, std::string_view entryKind) {
  if (holding.empty()) return "";
  std::string kind(entryKind);
  if (holding.size() == 1) {
    return "; an installed mingw-w64 compiler keeps it in " + pathToUtf8(holding.front()) + ": add --dll-path " +
           shellArgument(holding.front()) + " (a runtime DLL must come from the compiler that built the " + kind + ")";
  }
  std::string text = "; installed mingw-w64 compilers keep it in ";
  std::string options;
  for (size_t i = 0; i < holding.size(); ++i) {
    if (i != 0) {
      text += i + 1 == holding.size() ? " and " : ", ";
      options += " or ";
    }
    text += pathToUtf8(holding[i]);
    options += "--dll-path " + shellArgument(holding[i]);
  }
  return text + ": add the --dll-path of the compiler that built the " + kind + " (" + options + ")";
}

}  // namespace korval
