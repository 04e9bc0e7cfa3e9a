// Launchers started with KORVAL_ONEFILE_* values that someone else left in the environment: names with
// "..\", parent ids of other programs, of dead processes, of a live copy of the same launcher.
//
// What is asserted: a launcher that takes the parent role always unpacks into a fresh directory of its
// own, directly in %TEMP% and named after its own process id with newly made time and random values,
// and writes nothing anywhere else. An inherited id that names a live copy of the same executable
// makes the child role instead, by design (that is how the real child finds its parent); a child
// writes nothing at all, so for it the test asserts exactly that: it either runs the application from
// the live parent's directory or fails with the launcher's message, and no file appears anywhere.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "probe_report.h"
#include "process_runner.h"
#include "reliability_support.h"
#include "scenario.h"

SCENARIO(exitAtOnce) {
  return 0;
}

namespace {

struct Inherited {
  const char* what;
  std::vector<std::pair<std::wstring, std::wstring>> variables;
};

bool isUrlSafeName(const std::wstring& name) {
  if (name.size() != 11) return false;
  for (wchar_t c : name) {
    if (!iswalnum(c) && c != L'-' && c != L'_') return false;
  }
  return true;
}

// Runs probe_launcher as a parent under the given environment and checks that it kept to a fresh
// directory of its own.
void expectFreshParent(ScratchTemp& scratch, const Inherited& inherited) {
  SCOPED_TRACE(inherited.what);
  std::wstring launcher = programBeside(L"probe_launcher.exe");
  auto before = scratch.snapshot();
  ProcessRun run = scratch.run(launcher, joinCommandLine({launcher, L"--exit", L"0x1234ABCD"}));
  for (const auto& variable : inherited.variables) run.setVariables.push_back(variable);
  ProcessResult r = runProcess(run);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0x1234ABCDu) << r.out << r.err;

  ProbeReport report(r.out);
  std::wstring library = widen(report["library"]);
  std::wstring directory = library.substr(0, library.find_last_of(L'\\'));
  std::wstring name = directory.substr(directory.find_last_of(L'\\') + 1);
  EXPECT_EQ(directory, scratch.path() + L"\\" + name) << "not directly in %TEMP%";
  TargetName parts;
  ASSERT_TRUE(parseTargetName(name, &parts)) << narrow(name);
  EXPECT_EQ(parts.pid, std::to_wstring(r.processId)) << "the directory is not named after this parent";
  EXPECT_TRUE(isUrlSafeName(parts.random)) << narrow(parts.random);
  // The child saw the values the parent made, not the inherited ones.
  EXPECT_EQ(report["env KORVAL_ONEFILE_PARENT"], std::to_string(r.processId));
  EXPECT_EQ(widen(report["env KORVAL_ONEFILE_RANDOM"]), parts.random);
  EXPECT_EQ(widen(report["env KORVAL_ONEFILE_TIME_US"]), parts.timeUs);
  for (const auto& [variable, value] : inherited.variables) {
    if (variable == L"KORVAL_ONEFILE_RANDOM" || variable == L"KORVAL_ONEFILE_TIME_US") {
      EXPECT_NE(widen(report["env " + narrow(variable)]), value) << narrow(variable) << " was kept";
    }
  }
  EXPECT_EQ(newEntries(before, scratch.snapshot()), std::vector<std::wstring>{});
}

// Values that would lead out of %TEMP% if any of them reached the target directory.
const std::vector<std::pair<std::wstring, std::wstring>> escapingValues = {
    {L"KORVAL_ONEFILE_RANDOM", L"..\\..\\..\\escaped"},
    {L"KORVAL_ONEFILE_TIME_US", L"..\\.."},
    {L"KORVAL_ONEFILE_START", L"..\\x"},
    {L"KORVAL_ONEFILE_DIRECTORY", L"C:\\"},
    {L"KORVAL_ORIGINAL_ARGV0", L"..\\..\\argv0"},
};

Inherited withEscapingValues(const char* what, std::vector<std::pair<std::wstring, std::wstring>> parent) {
  Inherited inherited{what, escapingValues};
  for (auto& variable : parent) inherited.variables.push_back(variable);
  return inherited;
}

// A process id that was in use a moment ago and whose process has ended. (Under Wine the ended
// process can still be opened for a moment; it is dead all the same, which is what matters here.)
DWORD deadProcessId() {
  DWORD id = runScenario("exitAtOnce").processId;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return id;
  DWORD status = STILL_ACTIVE;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return status == STILL_ACTIVE ? 0 : id;  // 0: the id went to a new process at once
}

}  // namespace

TEST(HostileEnvironment, InheritedValuesNeverLeadAParentOutOfAFreshDirectory) {
  ScratchTemp scratch;
  DWORD dead = deadProcessId();
  ASSERT_NE(dead, 0u) << "no process id stayed unused";
  std::wstring self = std::to_wstring(GetCurrentProcessId());  // a live process of another program

  const Inherited cases[] = {
      withEscapingValues("names with ..\\ and no parent id", {}),
      withEscapingValues("parent id of a live process of another program", {{L"KORVAL_ONEFILE_PARENT", self}}),
      withEscapingValues("the same id with a blank and a sign before it", {{L"KORVAL_ONEFILE_PARENT", L" +" + self}}),
      withEscapingValues("parent id of a dead process", {{L"KORVAL_ONEFILE_PARENT", std::to_wstring(dead)}}),
      withEscapingValues("parent id that is a path", {{L"KORVAL_ONEFILE_PARENT", L"..\\..\\4"}}),
      withEscapingValues("parent id out of range", {{L"KORVAL_ONEFILE_PARENT", L"99999999999999999999"}}),
      withEscapingValues("parent id 0", {{L"KORVAL_ONEFILE_PARENT", L"0"}}),
      withEscapingValues("parent id of the system process", {{L"KORVAL_ONEFILE_PARENT", L"4"}}),
  };
  for (const Inherited& inherited : cases) expectFreshParent(scratch, inherited);
}

// A live copy of the same executable, started by the test; its id in another copy's environment makes
// that copy a child of it.
TEST(HostileEnvironment, AnIdOfALiveCopyMakesAChildThatWritesNothing) {
  ScratchTemp scratch;
  std::wstring launcher = programBeside(L"probe_launcher.exe");

  ProcessResult first;
  std::thread running([&] {
    first = runProcess(scratch.run(launcher, joinCommandLine({launcher, L"--sleep", L"6000"})));
  });
  // The live parent's directory, once its entry library is unpacked.
  std::wstring parentDirectory;
  TargetName parts;
  for (int i = 0; i < 400 && parentDirectory.empty(); ++i) {
    Sleep(25);
    for (const std::wstring& name : listDirectory(scratch.path())) {
      std::wstring directory = scratch.path() + L"\\" + name.substr(0, name.size() - 1);
      if (name.back() == L'\\' && parseTargetName(name.substr(0, name.size() - 1), &parts) &&
          GetFileAttributesW((directory + L"\\probe.dll").c_str()) != INVALID_FILE_ATTRIBUTES) {
        parentDirectory = directory;
      }
    }
  }
  ASSERT_FALSE(parentDirectory.empty()) << "the first copy never unpacked";
  auto before = scratch.snapshot();

  struct Case {
    const char* what;
    std::wstring pid;
    std::wstring random;
    bool runsFromParentDirectory;
  };
  const Case cases[] = {
      // Exactly what the live parent's own child inherits: the application runs from its directory.
      {"the live parent's own values", parts.pid, parts.random, true},
      // The directory these name holds no tree (no in-use mark): the start does not run from it but
      // as a parent of its own, from a fresh tree that it removes again.
      {"a random name with ..\\", parts.pid, L"..\\..\\..\\escaped", false},
      // The live parent's id written as no parent writes it: not the parent's, so a parent of its own
      // (the role decision and the directory's {PID} read the id one way).
      {"the live parent's id after a blank", L" " + parts.pid, parts.random, false},
      {"the live parent's id after a plus sign", L"+" + parts.pid, parts.random, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRun run = scratch.run(launcher, joinCommandLine({launcher, L"--exit", L"77"}));
    run.setVariables.push_back({L"KORVAL_ONEFILE_PARENT", c.pid});
    run.setVariables.push_back({L"KORVAL_ONEFILE_TIME_US", parts.timeUs});
    run.setVariables.push_back({L"KORVAL_ONEFILE_RANDOM", c.random});
    ProcessResult r = runProcess(run);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    if (c.runsFromParentDirectory) {
      EXPECT_EQ(r.exitCode, 77u) << r.out << r.err;
      ProbeReport report(r.out);
      EXPECT_EQ(widen(report["library"]), parentDirectory + L"\\probe.dll");
      EXPECT_EQ(report["pid"], std::to_string(r.processId)) << "it started a process of its own";
    } else {
      EXPECT_EQ(r.exitCode, 77u) << r.out << r.err;
      ProbeReport report(r.out);
      EXPECT_NE(widen(report["library"]).rfind(scratch.path() + L"\\onefile_", 0), std::wstring::npos) << r.out;
      EXPECT_NE(widen(report["library"]), parentDirectory + L"\\probe.dll");
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(newEntries(before, scratch.snapshot()), std::vector<std::wstring>{}) << "a child wrote files";
  }

  running.join();
  EXPECT_EQ(first.exitCode, 0u) << first.out << first.err;
  EXPECT_EQ(listDirectory(scratch.path()), std::vector<std::wstring>{}) << "the live parent's directory stayed";
}
