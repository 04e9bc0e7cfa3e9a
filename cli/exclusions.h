// pack --exclude: patterns that leave files out of the folder being packed. A pattern holds '*' (any
// run of characters within one name), '?' (one character) and '**' (a whole component: any number of
// folders, none included), and is compared as Windows compares names, ignoring case. A pattern with a
// separator ('/' or '\') is matched against the whole path below the folder ("tests/**",
// "**/*.a", "/notes.txt"); one without is matched against the name of every file and folder at any
// depth ("*.pdb", "__pycache__"), as .gitignore and rsync take such patterns. A pattern ending in a
// separator matches folders only ("build/"). A folder that matches is left out with all it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korval {

class Exclusions {
 public:
  Exclusions() = default;
  // Throws PackError for a pattern that is empty, not UTF-8, or climbs out of the folder ("..").
  explicit Exclusions(const std::vector<std::string>& patterns);

  bool empty() const { return patterns_.empty(); }

  // The first pattern, as given, that leaves out the file or folder of this name (relative to the
  // folder, backslash-separated, as a record name), or nullptr when none does.
  const std::string* match(std::u16string_view name, bool folder) const;

 private:
  struct Pattern {
    std::string given;
    std::vector<std::u16string> components;  // case-folded; "**" stands alone
    bool anchored;                           // matched against the whole path, not the last name
    bool foldersOnly;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace korval
