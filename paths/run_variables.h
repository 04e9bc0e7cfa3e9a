// The environment variables of a run: one table of their names, who writes each, whether a parent
// clears an inherited value at its start, and what the application makes of one. One of them is the
// person's, not the launcher's: KORVAL_ONEFILE_DEBUG, which the launcher only reads. Read by the writers
// (paths/parent_id.cpp, paths/path_template.cpp, bootstrap/run_sequence.cpp), by the parent's clearing
// of what it inherited (resetParentEnvironment in bootstrap/run_sequence.cpp), and by the tests and the
// bench, which report, set and unset the variables by its rows. Constant data only, no system call and
// no allocation, so that the launcher, the test programs and the host's fuzz build of the template
// expansion compile it alike.
//
// The guard against inherited values rests on the third column: a value that a parent reads back
// (the run's template values, the per-run fallback, the parent id) and finds inherited from another
// run would name that run's directory. Whatever a parent does not clear, it writes before the
// application starts, unless it is the person's own, which names no run.
#pragma once

#include <stddef.h>

// Each variable, in the order of the table's rows.
enum class RunVariable {
  parent,
  start,
  timeMicroseconds,
  random,
  home,
  cacheDir,
  perRun,
  directory,
  originalArgument0,
  debug,
};

// Who writes a variable, and when.
enum class RunVariableWriter {
  parentId,          // paths/parent_id.cpp: every parent announces its id, once the inherited one is gone
  pathTemplate,      // paths/path_template.cpp: the first expansion of a template that uses the value,
                     // which the child's expansion then reads back
  runSequence,       // bootstrap/run_sequence.cpp: a persistent launcher's parent that runs from a
                     // per-run directory, for its child, which so computes that directory too; the
                     // value is the cause's word (tree/fallback_reason.h), and any value counts
  childEnvironment,  // bootstrap/supervision.cpp (setChildEnvironment): every parent, right before the
                     // application starts (in its child, or in this process on a warm start)
  person,            // whoever starts the launcher; the launcher reads it (bootstrap/run_sequence.cpp)
                     // and never writes it
};

// What the application makes of a variable, which reaches it in every case.
enum class ForApplication {
  documented,    // part of the entry library's contract (include/korval/onefile_entry.h)
  launchersOwn,  // there, but the launcher's own business
};

struct RunVariableRow {
  RunVariable variable;
  const char* name;
  RunVariableWriter writer;
  bool clearedAtParentStart;  // a parent deletes an inherited value before anything reads it
  ForApplication application;
};

inline constexpr RunVariableRow runVariables[] = {
    // Cleared too, although the parent writes its own id right after: the reset is the one place
    // that deletes.
    {RunVariable::parent, "KORVAL_ONEFILE_PARENT", RunVariableWriter::parentId, true, ForApplication::documented},
    {RunVariable::start, "KORVAL_ONEFILE_START", RunVariableWriter::pathTemplate, true,
     ForApplication::launchersOwn},  // {TIME}
    {RunVariable::timeMicroseconds, "KORVAL_ONEFILE_TIME_US", RunVariableWriter::pathTemplate, true,
     ForApplication::launchersOwn},  // {TIME_US}
    {RunVariable::random, "KORVAL_ONEFILE_RANDOM", RunVariableWriter::pathTemplate, true,
     ForApplication::launchersOwn},  // {RANDOM}
    {RunVariable::home, "KORVAL_ONEFILE_HOME", RunVariableWriter::pathTemplate, true,
     ForApplication::launchersOwn},  // {HOME}, the shell's answer
    {RunVariable::cacheDir, "KORVAL_ONEFILE_CACHE_DIR", RunVariableWriter::pathTemplate, true,
     ForApplication::launchersOwn},  // {CACHE_DIR}, the shell's answer
    {RunVariable::perRun, "KORVAL_ONEFILE_PER_RUN", RunVariableWriter::runSequence, true,
     ForApplication::documented},
    // Never read by the launcher; every parent writes them anew before the application starts.
    {RunVariable::directory, "KORVAL_ONEFILE_DIRECTORY", RunVariableWriter::childEnvironment, false,
     ForApplication::documented},
    {RunVariable::originalArgument0, "KORVAL_ORIGINAL_ARGV0", RunVariableWriter::childEnvironment, false,
     ForApplication::documented},
    // The start's debug lines (base/debug_lines.h), on when set to anything but "0". Neither cleared
    // nor written: a person who asks what a start does wants to see it of every launcher below it too,
    // the child that runs the application and the launchers that the application starts in turn (a
    // second instance, a helper process of the same file, another packed tool), all of which write to
    // the same standard error, each line saying which process wrote it. Unlike the run's other values,
    // an inherited one names no run's directory, so passing it on can mislead no start.
    {RunVariable::debug, "KORVAL_ONEFILE_DEBUG", RunVariableWriter::person, false, ForApplication::documented},
};

constexpr size_t runVariableCount = sizeof runVariables / sizeof runVariables[0];

constexpr bool rowsFollowTheEnum() {
  for (size_t i = 0; i < runVariableCount; ++i) {
    if (static_cast<size_t>(runVariables[i].variable) != i) return false;
  }
  return true;
}
static_assert(rowsFollowTheEnum() && runVariableCount == static_cast<size_t>(RunVariable::debug) + 1,
              "runVariables holds one row per RunVariable, in the enum's order");

// What a parent keeps of its inheritance is what it writes anew before the application starts, or the
// person's own, which the launcher never writes and which names no run.
constexpr bool onlyRewrittenValuesAreKept() {
  for (const RunVariableRow& row : runVariables) {
    if (row.clearedAtParentStart) continue;
    if (row.writer != RunVariableWriter::childEnvironment && row.writer != RunVariableWriter::person) return false;
  }
  return true;
}
static_assert(onlyRewrittenValuesAreKept(),
              "a variable that a parent does not clear must be one it writes anew, or the person's own");

// The person's variables are read, never cleared: clearing one would undo what the person asked for.
constexpr bool personsValuesAreKept() {
  for (const RunVariableRow& row : runVariables) {
    if (row.writer == RunVariableWriter::person && row.clearedAtParentStart) return false;
  }
  return true;
}
static_assert(personsValuesAreKept(), "a parent never clears a variable that the person sets: its child reads it too");

constexpr const char* runVariableName(RunVariable variable) {
  return runVariables[static_cast<size_t>(variable)].name;
}
