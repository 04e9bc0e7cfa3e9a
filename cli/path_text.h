// Paths as the tool's UTF-8 text, on Linux and on Windows alike: below both the system layer
// (cli/platform.h) and the tool's errors (cli/tool_error.h), which name paths in their messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korval {

// A path from the tool's UTF-8 text (an argument, a record name). The one way in: std::filesystem
// takes a plain std::string in the C locale's encoding on Windows, which is not UTF-8. On Linux the
// bytes are kept as they are, even when they are not UTF-8.
std::filesystem::path pathFromUtf8(std::string_view text);
// The path as UTF-8 text for messages and output; on Linux its bytes as they are.
std::string pathToUtf8(const std::filesystem::path& path);
// 'path' for messages.
std::string quotedPath(const std::filesystem::path& path);

}  // namespace korval
