// Entry of every Windows test program: runs a scenario when KORVAL_TEST_SCENARIO names one, else the
// GoogleTest suite. Wide entry, so that the C runtime's __wargv is filled as in the launcher.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "scenario.h"

namespace {
std::map<std::string, ScenarioFunction>& scenarios() {
  static std::map<std::string, ScenarioFunction> all;
  return all;
}
}  // namespace

ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFunction function) {
  scenarios()[name] = function;
}

ProcessResult runScenario(const char* name, const std::vector<std::wstring>& arguments, ProcessRun run) {
  return runScenarioAs(name, ownProgramPath(), arguments, run);
}

ProcessResult runScenarioAs(const char* name, const std::wstring& argument0,
                            const std::vector<std::wstring>& arguments, ProcessRun run) {
  std::vector<std::wstring> line{argument0};
  line.insert(line.end(), arguments.begin(), arguments.end());
  run.application = ownProgramPath();
  run.commandLine = joinCommandLine(line);
  run.setVariables.emplace_back(L"KORVAL_TEST_SCENARIO", widen(name));
  return runProcess(run);
}

int wmain(int argc, wchar_t** argv) {
  wchar_t name[256];
  DWORD length = GetEnvironmentVariableW(L"KORVAL_TEST_SCENARIO", name, 256);
  if (length > 0 && length < 256) {
    // The scenario's own environment is what the test gave it, less this marker.
    SetEnvironmentVariableW(L"KORVAL_TEST_SCENARIO", nullptr);
    auto found = scenarios().find(narrow(name));
    if (found == scenarios().end()) {
      fprintf(stderr, "no scenario %ls\n", name);
      return 99;
    }
    int status = found->second();
    fflush(stdout);
    fflush(stderr);
    return status;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
