// The one form of the tool's failures that concern a file: "korval-onefile: cannot <command> '<file>':
// <reason>". Code below main() throws FileError with the file and the reason only; main() knows which
// command runs and writes the line (toolErrorLine), so that every command words its failures alike and
// no unit has to know by which command it was called.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korval {

// What failed is file (an input, the output, the icon, a file of the folder being packed); reason says
// why in a few words, without the file's name. what() is "'file': reason", for code that has no command.
class FileError : public std::runtime_error {
 public:
  FileError(const std::filesystem::path& file, const std::string& reason);
  const std::filesystem::path& file() const { return file_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path file_;
  std::string reason_;
};

// "cannot <command> '<file>': <reason>", the line main() prints after "korval-onefile: ".
std::string toolErrorLine(std::string_view command, const FileError& error);

}  // namespace korval
