// Scenarios: a test program runs one of its own functions again in a fresh process, so that a test can
// watch what a user would see of it: standard output and error apart, the exit status, an abort.
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"

using ScenarioFunction = int (*)();

struct ScenarioRegistration {
  ScenarioRegistration(const char* name, ScenarioFunction function);
};

// SCENARIO(name) { ...; return status; } defines a scenario; its return value is the exit status.
#define SCENARIO(name)                                                           \
  static int scenario_##name();                                                  \
  static ScenarioRegistration scenarioRegistration_##name(#name, scenario_##name); \
  static int scenario_##name()

// Runs this program again as the named scenario. arguments follow argument 0 (this program's path);
// run.commandLine and run.application are filled in here, the rest of run is used as given.
ProcessResult runScenario(const char* name, const std::vector<std::wstring>& arguments = {},
                          ProcessRun run = {});

// The same with argument0 in place of this program's path as argument 0 on the command line; the
// program started is still this one (for what a program sees of the name it was started by).
ProcessResult runScenarioAs(const char* name, const std::wstring& argument0,
                            const std::vector<std::wstring>& arguments = {}, ProcessRun run = {});

// Exit status of a process that called abort(), as the C runtime reports it.
constexpr unsigned long abortExitStatus = 3;
