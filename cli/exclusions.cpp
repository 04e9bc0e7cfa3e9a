#include "cli/exclusions.h"

#include <optional>

#include "cli/names.h"
#include "cli/pack_plan.h"

namespace korval {

namespace {

std::vector<std::u16string> splitName(std::u16string_view name) {
  std::vector<std::u16string> components;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == std::u16string_view::npos) end = name.size();
    if (end > start) components.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// One name against one component of a pattern: '*' any run of units, '?' one unit. The usual
// backtracking to the last '*', linear in practice and never worse than the product of the lengths.
bool matchComponent(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0;
  size_t starAt = std::u16string_view::npos, resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starAt = p++;
      resumeAt = n;
    } else if (starAt != std::u16string_view::npos) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// A whole path against a pattern's components, "**" taking any number of the path's components.
bool matchPath(const std::vector<std::u16string>& pattern, size_t p, const std::vector<std::u16string>& path,
               size_t n) {
  while (p < pattern.size()) {
    if (pattern[p] == u"**") {
      // Runs of "**" are one; then try every place where the rest could start.
      while (p < pattern.size() && pattern[p] == u"**") ++p;
      if (p == pattern.size()) return true;
      for (size_t from = n; from < path.size(); ++from) {
        if (matchPath(pattern, p, path, from)) return true;
      }
      return false;
    }
    if (n == path.size() || !matchComponent(pattern[p], path[n])) return false;
    ++p, ++n;
  }
  return n == path.size();
}

}  // namespace

Exclusions::Exclusions(const std::vector<std::string>& patterns) {
  for (const std::string& given : patterns) {
    auto refuse = [&](const std::string& why) -> void {
      throw PackError("cannot pack: --exclude '" + given + "': " + why);
    };
    std::optional<std::u16string> units = utf8ToUtf16(given);
    if (!units) refuse("not valid UTF-8");
    std::u16string text = *units;
    for (char16_t& unit : text) {
      if (unit == u'/') unit = u'\\';
    }
    Pattern pattern{given, {}, false, false};
    pattern.foldersOnly = !text.empty() && text.back() == u'\\';
    while (!text.empty() && text.back() == u'\\') text.pop_back();
    // A separator anywhere (a leading one included: "/notes.txt" is the top's notes.txt only) anchors
    // the pattern at the folder.
    pattern.anchored = text.find(u'\\') != std::u16string::npos;
    for (std::u16string& component : splitName(text)) {
      if (component == u".") continue;
      if (component == u"..") refuse("'..' would leave the folder; patterns are relative to it");
      pattern.components.push_back(component == u"**" ? component : foldWindowsCase(component));
    }
    if (pattern.components.empty()) refuse("an empty pattern would match nothing");
    patterns_.push_back(std::move(pattern));
  }
}

const std::string* Exclusions::match(std::u16string_view name, bool folder) const {
  if (patterns_.empty()) return nullptr;
  std::vector<std::u16string> path = splitName(foldWindowsCase(name));
  if (path.empty()) return nullptr;
  for (const Pattern& pattern : patterns_) {
    if (pattern.foldersOnly && !folder) continue;
    // An unanchored pattern is one component: the name at any depth.
    const std::u16string& only = pattern.components[0];
    bool matched = pattern.anchored ? matchPath(pattern.components, 0, path, 0)
                                    : only == u"**" || matchComponent(only, path.back());
    if (matched) return &pattern.given;
  }
  return nullptr;
}

}  // namespace korval
