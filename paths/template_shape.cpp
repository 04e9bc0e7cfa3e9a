#include "paths/template_shape.h"

#include <wchar.h>
#include <wctype.h>

#include "paths/random_name.h"
#include "paths/template_variables.h"

namespace {

// The reference that starts at text ("{NAME}"): true with *variable its variable (null for a name that
// no variable has) and *end just past its "}"; false when text holds no whole reference.
bool readReference(const wchar_t* text, const TemplateVariable** variable, const wchar_t** end) {
  const wchar_t* close = wcschr(text, L'}');
  if (text[0] != L'{' || close == nullptr) return false;
  *variable = findTemplateVariable(text + 1, static_cast<size_t>(close - text - 1));
  *end = close + 1;
  return true;
}

bool isSeparator(wchar_t unit) {
  return unit == L'\\' || unit == L'/';
}

bool isRandomNameUnit(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || (unit >= L'0' && unit <= L'9') ||
         unit == L'-' || unit == L'_';
}

// The matcher: level's units against name's, backtracking over the runs that digits and other
// references may take. A level has a handful of references, and names are short.
bool fits(const wchar_t* name, const wchar_t* level) {
  if (*level == 0) return *name == 0;
  const TemplateVariable* variable = nullptr;
  const wchar_t* rest = nullptr;
  if (!readReference(level, &variable, &rest)) {
    return *name != 0 && towlower(*name) == towlower(*level) && fits(name + 1, level + 1);
  }
  // A product text, a path and a name that no variable has stand for any text.
  switch (variable != nullptr ? variable->kind : TemplateVariableKind::productText) {
    case TemplateVariableKind::runRandom:
      for (int i = 0; i < randomNameLength; ++i) {
        if (!isRandomNameUnit(name[i])) return false;
      }
      return fits(name + randomNameLength, rest);
    case TemplateVariableKind::runNumber:
      for (size_t i = 0; iswdigit(name[i]); ++i) {
        if (fits(name + i + 1, rest)) return true;
      }
      return false;
    default:
      for (size_t i = 0;; ++i) {
        if (fits(name + i, rest)) return true;
        if (name[i] == 0) return false;
      }
  }
}

}  // namespace

bool splitPerRunTemplate(const wchar_t* templateText, size_t* folderLength) {
  const wchar_t* lastSeparator = nullptr;
  for (const wchar_t* unit = templateText; *unit != 0; ++unit) {
    if (isSeparator(*unit)) lastSeparator = unit;
  }
  if (lastSeparator == nullptr) return false;
  bool runUniqueInLevel = false;
  for (const wchar_t* unit = templateText; *unit != 0;) {
    const TemplateVariable* variable = nullptr;
    const wchar_t* end = nullptr;
    if (!readReference(unit, &variable, &end)) {
      ++unit;
      continue;
    }
    bool inLevel = unit > lastSeparator;
    bool runUnique = variable != nullptr && differsPerRun(variable->kind);
    if (runUnique && !inLevel) return false;
    if (variable != nullptr && givesWholePath(variable->kind) && inLevel) return false;
    runUniqueInLevel = runUniqueInLevel || (runUnique && inLevel);
    unit = end;
  }
  *folderLength = static_cast<size_t>(lastSeparator - templateText);
  return runUniqueInLevel;
}

bool nameFitsTemplateLevel(const wchar_t* name, const wchar_t* level) {
  return fits(name, level);
}
