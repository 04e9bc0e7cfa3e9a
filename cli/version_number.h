// A version as the tool takes it (pack's --version): one to four numbers of 0 to 65535 joined by dots,
// the missing ones 0, so that "1.2" is 1.2.0.0. The one reading of it, for the launcher's {VERSION}
// and for the version resource's fixed block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korval {

struct VersionNumber {
  std::array<uint16_t, 4> parts{};
  size_t given = 0;  // how many numbers the text held, 1 to 4
};

// nullopt unless text is one to four numbers of 0..65535 (each of one to five digits) joined by dots.
std::optional<VersionNumber> parseVersion(std::string_view text);

// "1.2" -> "1.2.0.0", "01.2" -> "1.2.0.0"; nullopt as parseVersion.
std::optional<std::string> normalizeVersion(std::string_view text);

}  // namespace korval
