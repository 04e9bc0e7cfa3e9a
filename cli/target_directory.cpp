#include "cli/target_directory.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "cli/names.h"
#include "cli/pack_plan.h"
#include "payload/tree_marker.h"

namespace korval {

namespace {

// The launcher's variables (paths/path_template.cpp), in upper case; it compares names in any case.
// The first six give whole paths; the last four make a template per-run.
constexpr std::array<const char*, 14> knownVariables = {
    "TEMP", "HOME", "CACHE_DIR", "PROGRAM_DIR", "PROGRAM", "PROGRAM_BASE", "PRODUCT",
    "VERSION", "FILE_VERSION", "PRODUCT_VERSION", "PID", "TIME", "TIME_US", "RANDOM"};
constexpr std::array<const char*, 4> startVariables = {"TEMP", "HOME", "CACHE_DIR", "PROGRAM_DIR"};
constexpr std::array<const char*, 6> pathVariables = {"TEMP", "HOME", "CACHE_DIR", "PROGRAM_DIR", "PROGRAM",
                                                      "PROGRAM_BASE"};
constexpr std::array<const char*, 4> perRunVariables = {"PID", "TIME", "TIME_US", "RANDOM"};

template <size_t N>
bool isOneOf(const std::string& upperName, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return upperName == name; });
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The variables a template can use, for the message that refuses another: {PROGRAM} and
// {PROGRAM_BASE}, which the launcher knows, give whole paths that no template may start with.
std::string usableVariableList() {
  std::string list;
  for (const char* name : knownVariables) {
    if (std::string_view(name) == "PROGRAM" || std::string_view(name) == "PROGRAM_BASE") continue;
    list += (list.empty() ? "{" : ", {") + std::string(name) + "}";
  }
  return list;
}

[[noreturn]] void refuse(const std::string& text, const std::string& why) {
  throw PackError("cannot pack: target directory '" + text + "': " + why);
}

}  // namespace

TargetTemplate checkTargetTemplate(const std::string& given) {
  std::string text = given;
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.empty()) refuse(given, "empty template");
  if (!utf8ToUtf16(text)) refuse(given, "not valid UTF-8");
  // An absolute path names a folder on this machine only: "C:\x", "\x", "\\server\share".
  bool drive = text.size() > 1 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
  if (text[0] == '\\' || drive) {
    refuse(given, "an absolute path would differ between machines; start with {CACHE_DIR}, {HOME}, {TEMP} or "
                  "{PROGRAM_DIR}");
  }

  bool persistent = true;
  bool inside = false;
  size_t referenceStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '{') {
      if (inside) refuse(given, "unterminated reference '" + text.substr(referenceStart, i - referenceStart) + "'");
      inside = true;
      referenceStart = i;
    } else if (c == '}') {
      if (!inside) refuse(given, "'}' outside a reference");
      inside = false;
      std::string name = upper(text.substr(referenceStart + 1, i - referenceStart - 1));
      if (!isOneOf(name, knownVariables)) {
        refuse(given, "unknown variable '" + text.substr(referenceStart, i - referenceStart + 1) + "' (known: " +
                          usableVariableList() + ")");
      }
      if (referenceStart == 0 && !isOneOf(name, startVariables)) {
        refuse(given, "must start with {CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR}");
      }
      // A second whole path in the middle would give "C:\a\C:\b".
      if (referenceStart != 0 && isOneOf(name, pathVariables)) {
        refuse(given, "{" + name + "} gives a whole path and may only start the template");
      }
      if (isOneOf(name, perRunVariables)) persistent = false;
    } else if (!inside && isControl(c)) {
      refuse(given, "control character in the template");
    } else if (!inside && std::string_view("\"<>|?*:").find(static_cast<char>(c)) != std::string_view::npos) {
      // The characters that a record name may not hold either; a ':' would also name a stream.
      refuse(given, std::string("character '") + static_cast<char>(c) + "' is not allowed in a Windows path");
    } else if (i == 0) {
      refuse(given, "must start with {CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR}");
    }
  }
  if (inside) refuse(given, "unterminated reference '" + text.substr(referenceStart) + "'");
  return TargetTemplate{text, persistent ? TargetMode::persistent : TargetMode::perRun};
}

std::string describeTargetTemplate(const TargetTemplate& target, const std::string& identity) {
  if (target.mode == TargetMode::perRun) {
    return "target directory " + target.text + ": per run (unpacked at every start, removed afterwards)";
  }
  return "target directory " + target.text + "\\" + identity +
         ": persistent (unpacked once, checked and reused by later starts)";
}

std::string treeIdentity(const Sha256::Digest& digest) {
  std::string identity;
  uint32_t bits = 0;
  int pending = 0;
  for (size_t i = 0; i < 16; ++i) {
    bits = (bits << 8) | digest[i];
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      identity += treeIdentityAlphabet[(bits >> pending) & 31];
    }
  }
  if (pending > 0) identity += treeIdentityAlphabet[(bits << (5 - pending)) & 31];
  return identity;
}

}  // namespace korval
