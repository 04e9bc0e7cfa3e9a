/*
 * Checks and describes the template of a packed program's target directory. checkTargetTemplate
 * normalizes slashes and refuses absolute paths. It then scans the text once, tracking whether it
 * is inside a {reference}, to require a leading start-folder variable and to settle whether the
 * result is persistent or per run. describeTargetTemplate turns that result into one line of text,
 * and treeIdentity gives the folder name that a persistent target appends.
 */
#include "cli/target_directory.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "cli/names.h"
#include "cli/pack_plan.h"
#include "payload/tree_marker.h"

namespace korval {

namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool mayStartTemplate(TemplateVariableKind kind) {
  return kind == TemplateVariableKind::startFolder;
}

// The variables a template can use, for the message that refuses another: the program paths, which
// the launcher knows, give whole paths that no template may start with.
bool usableInTemplate(TemplateVariableKind kind) {
  return kind != TemplateVariableKind::programPath;
}

[[noreturn]] void refuse(const std::string& text, const std::string& why) {
  throw PackError("cannot pack: target directory '" + text + "': " + why);
}

}  // namespace

// Joins the {name} forms of the variables that keep accepts, with lastJoin before the last one.
// Names a, b, c with " or " give "{a}, {b} or {c}"; a single name gets no separator, and no names
// give an empty string.
std::string listTemplateVariables(bool (*keep)(TemplateVariableKind), const char* lastJoin) {
  std::vector<const char*> names;
  for (const TemplateVariable& variable : templateVariables) {
    if (keep(variable.kind)) names.push_back(variable.name);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) list += i + 1 == names.size() ? lastJoin : ", ";
    list.append("{").append(names[i]).append("}");
  }
  return list;
}

std::string startFolderList() {
  return listTemplateVariables(mayStartTemplate, " or ");
}

TargetTemplate checkTargetTemplate(const std::string& given) {
  std::string text = given;
  // Slashes become backslashes first, so "/x" is seen as absolute below and the returned text
  // holds backslashes only.
  std::replace(text.begin(), text.end(), '/', '\\');
  // This check comes before text[0] and text[1] are read.
  if (text.empty()) refuse(given, "empty template");
  if (!utf8ToUtf16(text)) refuse(given, "not valid UTF-8");
  // An absolute path names a folder on this machine only: "C:\x", "\x", "\\server\share".
  bool drive = text.size() > 1 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
  if (text[0] == '\\' || drive) {
    refuse(given, "an absolute path would differ between machines; start with " + startFolderList());
  }

  // persistent stays true unless some referenced variable differs per run; referenceStart holds
  // the index of the open '{'.
  bool persistent = true;
  bool inside = false;
  size_t referenceStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '{') {
      // A '{' inside a reference is refused, so references never nest.
      if (inside) refuse(given, "unterminated reference '" + text.substr(referenceStart, i - referenceStart) + "'");
      inside = true;
      referenceStart = i;
    } else if (c == '}') {
      if (!inside) refuse(given, "'}' outside a reference");
      inside = false;
      const TemplateVariable* variable = findTemplateVariable(text.data() + referenceStart + 1, i - referenceStart - 1);
      if (variable == nullptr) {
        refuse(given, "unknown variable '" + text.substr(referenceStart, i - referenceStart + 1) + "' (known: " +
                          listTemplateVariables(usableInTemplate, ", ") + ")");
      }
      // The first reference must sit at index 0 and name a start-folder variable.
      if (referenceStart == 0 && !mayStartTemplate(variable->kind)) refuse(given, "must start with " + startFolderList());
      // A second whole path in the middle would give "C:\a\C:\b".
      if (referenceStart != 0 && givesWholePath(variable->kind)) {
        refuse(given, "{" + std::string(variable->name) + "} gives a whole path and may only start the template");
      }
      if (differsPerRun(variable->kind)) persistent = false;
    } else if (!inside && isControl(c)) {
      refuse(given, "control character in the template");
    } else if (!inside && std::string_view("\"<>|?*:").find(static_cast<char>(c)) != std::string_view::npos) {
      // The characters that a record name may not hold either; a ':' would also name a stream.
      refuse(given, std::string("character '") + static_cast<char>(c) + "' is not allowed in a Windows path");
    } else if (i == 0) {
      // A first character that is neither '{' nor refused by a branch above lands here, so every
      // template begins with a reference.
      refuse(given, "must start with " + startFolderList());
    }
  }
  // Catches a '{' still without its '}' when the text ends.
  if (inside) refuse(given, "unterminated reference '" + text.substr(referenceStart) + "'");
  return TargetTemplate{text, persistent ? TargetMode::persistent : TargetMode::perRun};
}

std::string describeTargetTemplate(const TargetTemplate& target, const std::string& identity) {
  if (target.mode == TargetMode::perRun) {
    return "target directory " + target.text + ": per run (unpacked at every start, removed afterwards)";
  }
  // A persistent target is the template with the tree identity appended as its last folder.
  return "target directory " + target.text + "\\" + identity +
         ": persistent (unpacked once, checked and reused by later starts)";
}

// Encodes the first 16 digest bytes at five bits per character, most significant bits first. The
// 128 bits give 25 full groups plus 3 leftover bits, padded with two zero bits, for 26 characters.
// A first byte of 0xFF yields index 31 and leaves 3 bits pending.
std::string treeIdentity(const Sha256::Digest& digest) {
  std::string identity;
  uint32_t bits = 0;
  int pending = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Only the low pending bits still matter; older bits that shift out of the 32-bit word have
    // already been emitted.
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
