// The variables of a target-directory template ("{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}"): one table
// of their names and kinds, read by everything that gives a template meaning: the launcher's expansion
// (paths/path_template.cpp), the per-run shape that the sweep goes by (paths/template_shape.cpp), and
// the host tool's check of `pack --target-dir` and its `tree` command (cli/target_directory.cpp,
// cli/tree_command.cpp). Constant data and ASCII comparisons only, no system call and no allocation,
// so that the launcher and the host tool build it alike.
#pragma once

#include <stddef.h>

// What a variable's value is, which decides where a template may use it.
enum class TemplateVariableKind {
  startFolder,  // a whole path, the folder a template starts with: {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}
  programPath,  // a whole path that names the launcher itself: {PROGRAM}, {PROGRAM_BASE}; the launcher
                // expands them, but no template that pack writes may hold one (a file is no folder to
                // unpack into, and a second whole path inside a template would give "C:\a\C:\b")
  productText,  // text of the launcher's constants, the same at every start: {PRODUCT}, {VERSION}
  runNumber,    // decimal digits that differ from run to run: {PID}, {TIME}, {TIME_US}
  runRandom,    // the run's random name (paths/random_name.h): {RANDOM}
};

// Which value a name stands for: the names that share a value ({VERSION}, {FILE_VERSION} and
// {PRODUCT_VERSION}) share this too.
enum class TemplateValue {
  temp,
  home,
  cacheDir,
  programDir,
  program,
  programBase,
  product,
  version,
  pid,
  time,
  timeMicroseconds,
  random,
};

struct TemplateVariable {
  const char* name;  // upper case; a template may write it in any case
  TemplateValue value;
  TemplateVariableKind kind;
};

// In the order in which messages list them: the folders a template starts with first, the one
// recommended for a persistent tree leading.
inline constexpr TemplateVariable templateVariables[] = {
    {"CACHE_DIR", TemplateValue::cacheDir, TemplateVariableKind::startFolder},
    {"HOME", TemplateValue::home, TemplateVariableKind::startFolder},
    {"TEMP", TemplateValue::temp, TemplateVariableKind::startFolder},
    {"PROGRAM_DIR", TemplateValue::programDir, TemplateVariableKind::startFolder},
    {"PROGRAM", TemplateValue::program, TemplateVariableKind::programPath},
    {"PROGRAM_BASE", TemplateValue::programBase, TemplateVariableKind::programPath},
    {"PRODUCT", TemplateValue::product, TemplateVariableKind::productText},
    {"VERSION", TemplateValue::version, TemplateVariableKind::productText},
    {"FILE_VERSION", TemplateValue::version, TemplateVariableKind::productText},
    {"PRODUCT_VERSION", TemplateValue::version, TemplateVariableKind::productText},
    {"PID", TemplateValue::pid, TemplateVariableKind::runNumber},
    {"TIME", TemplateValue::time, TemplateVariableKind::runNumber},
    {"TIME_US", TemplateValue::timeMicroseconds, TemplateVariableKind::runNumber},
    {"RANDOM", TemplateValue::random, TemplateVariableKind::runRandom},
};

// A value that is a whole path, which only the start of a template can take.
constexpr bool givesWholePath(TemplateVariableKind kind) {
  return kind == TemplateVariableKind::startFolder || kind == TemplateVariableKind::programPath;
}

// A value that differs from run to run: a template that holds one unpacks per run, one without it
// into one persistent tree.
constexpr bool differsPerRun(TemplateVariableKind kind) {
  return kind == TemplateVariableKind::runNumber || kind == TemplateVariableKind::runRandom;
}

// The variable whose name is the length units at name, compared without regard to ASCII case (as the
// C runtime compares in the launcher's "C" locale: no other letter folds); null for an unknown name.
// Unit is char (the host tool's UTF-8) or wchar_t (the launcher's UTF-16).
template <typename Unit>
constexpr const TemplateVariable* findTemplateVariable(const Unit* name, size_t length) {
  for (const TemplateVariable& variable : templateVariables) {
    size_t i = 0;
    for (; i < length && variable.name[i] != 0; ++i) {
      Unit unit = name[i];
      if (unit >= 'a' && unit <= 'z') unit = static_cast<Unit>(unit - 'a' + 'A');
      if (unit != static_cast<Unit>(variable.name[i])) break;
    }
    if (i == length && variable.name[i] == 0) return &variable;
  }
  return nullptr;
}
