#include "cli/tool_error.h"

#include "cli/path_text.h"

namespace korval {

FileError::FileError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error(quotedPath(file) + ": " + reason), file_(file), reason_(reason) {}

std::string toolErrorLine(std::string_view command, const FileError& error) {
  std::string line = "cannot ";
  line += command;
  line += ' ';
  line += error.what();
  return line;
}

}  // namespace korval
