// The role decision and the parent's environment reset: who is a child, and what a parent hands down.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

#include "bootstrap/run_sequence.h"
#include "paths/environment.h"
#include "paths/run_variables.h"
#include "scenario.h"

SCENARIO(roleDecision) {
  return isStartedByParent() ? 10 : 11;
}

namespace {
constexpr DWORD child = 10;
constexpr DWORD parent = 11;

DWORD roleWith(const wchar_t* parentValue) {
  ProcessRun run;
  if (parentValue == nullptr) {
    run.unsetVariables.push_back(L"KORVAL_ONEFILE_PARENT");
  } else {
    run.setVariables.emplace_back(L"KORVAL_ONEFILE_PARENT", parentValue);
  }
  ProcessResult r = runScenario("roleDecision", {}, run);
  EXPECT_TRUE(r.started);
  return r.exitCode;
}

std::wstring number(unsigned long long value) {
  return std::to_wstring(value);
}
}  // namespace

// This test process is a live process of the same executable file as the scenario it starts, so the
// scenario takes the child role exactly when it accepts the value as naming this process.
TEST(RoleDecision, ValuesOfKorvalOnefileParent) {
  std::wstring self = number(GetCurrentProcessId());
  struct Case {
    std::wstring value;
    bool unset;
    DWORD role;
  } cases[] = {
      {L"", true, parent},                        // unset
      {L"", false, parent},                       // empty reads as unset
      {L"abc", false, parent},                    // no digits
      {self + L"a", false, parent},               // a letter after the digits
      {self + L" ", false, parent},               // a trailing blank
      {L"99999999999", false, parent},            // beyond the 32-bit range
      {self, false, child},                       // this process
      {L"000" + self, false, child},              // leading zeros name the same number
      {L" " + self, false, parent},               // a blank before the digits
      {L"+" + self, false, parent},               // or a sign: no parent writes either
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roleWith(c.unset ? nullptr : c.value.c_str()), c.role) << "value '" << narrow(c.value) << "'";
  }
}

TEST(RoleDecision, ProcessThatHasEndedGivesTheParentRole) {
  ProcessResult ended = runScenario("roleDecision");
  ASSERT_TRUE(ended.started);
  EXPECT_EQ(roleWith(number(ended.processId).c_str()), parent);
}

SCENARIO(waitForInput) {
  char c;
  fread(&c, 1, 1, stdin);  // ends when the test closes the pipe
  return 0;
}

TEST(RoleDecision, LiveProcessOfAnotherExecutableGivesTheParentRole) {
  // A copy of this program is another executable file, however alike the two are.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring copy = std::wstring(temp) + L"korval-role-other-" + number(GetCurrentProcessId()) + L".exe";
  ASSERT_TRUE(CopyFileW(ownProgramPath().c_str(), copy.c_str(), FALSE));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  ProcessRun run;
  run.application = copy;
  run.commandLine = quoteArgument(copy);
  run.setVariables = {{L"KORVAL_TEST_SCENARIO", L"waitForInput"}};
  StartedProcess other = startProcess(run, readEnd);
  CloseHandle(readEnd);
  ASSERT_NE(other.process, nullptr);

  EXPECT_EQ(roleWith(number(other.processId).c_str()), parent);

  CloseHandle(writeEnd);
  WaitForSingleObject(other.process, 10000);
  CloseHandle(other.process);
  DeleteFileW(copy.c_str());
}

SCENARIO(parentReset) {
  resetParentEnvironment();
  printf("pid=%lu\n", GetCurrentProcessId());
  for (const RunVariableRow& row : runVariables) {
    wchar_t* value = readEnvironmentVariable(row.name);
    printf("%s=%ls\n", row.name, value == nullptr ? L"<absent>" : value);
    free(value);
  }
  return 0;
}

// Every variable of the run inherited with a value, as a launcher that another run's application
// starts has them: the parent's id is its own, what the table marks cleared is gone, and only what
// every parent writes before the application starts is left as it was, for now.
TEST(ParentEnvironment, InheritedRunValuesAreDroppedAndTheParentAnnouncesItself) {
  ProcessRun run;
  for (const RunVariableRow& row : runVariables) run.setVariables.emplace_back(widen(row.name), L"4242");
  ProcessResult r = runScenario("parentReset", {}, run);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::string pid = std::to_string(r.processId);
  std::string expected = "pid=" + pid + "\r\n";
  for (const RunVariableRow& row : runVariables) {
    const char* value = row.variable == RunVariable::parent ? pid.c_str()
                        : row.clearedAtParentStart        ? "<absent>"
                                                          : "4242";
    expected += std::string(row.name) + "=" + value + "\r\n";
  }
  EXPECT_EQ(r.out, expected);
}
