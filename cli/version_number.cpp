#include "cli/version_number.h"

namespace korval {

std::optional<VersionNumber> parseVersion(std::string_view text) {
  VersionNumber version;
  size_t at = 0;
  for (;;) {
    if (version.given == version.parts.size()) return std::nullopt;
    size_t end = text.find('.', at);
    std::string_view part = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part.size() > 5) return std::nullopt;
    uint32_t number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number > 0xFFFF) return std::nullopt;
    version.parts[version.given++] = static_cast<uint16_t>(number);
    if (end == std::string_view::npos) return version;
    at = end + 1;
  }
}

std::optional<std::string> normalizeVersion(std::string_view text) {
  std::optional<VersionNumber> version = parseVersion(text);
  if (!version) return std::nullopt;
  std::string normalized;
  for (size_t i = 0; i < version->parts.size(); ++i) {
    if (i > 0) normalized += '.';
    normalized += std::to_string(version->parts[i]);
  }
  return normalized;
}

}  // namespace korval
