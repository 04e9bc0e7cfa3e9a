#include "cli/path_text.h"

namespace fs = std::filesystem;

namespace korval {

fs::path pathFromUtf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string quotedPath(const fs::path& path) {
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "literal" + a temporary string.
  std::string text(1, '\'');
  text += pathToUtf8(path);
  text += '\'';
  return text;
}

}  // namespace korval
