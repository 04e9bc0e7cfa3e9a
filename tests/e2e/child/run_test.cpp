// A whole run through a real parent: what the packed application receives (arguments, library path,
// environment), the exit status its caller gets back, and that nothing stays behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "argument_cases.h"
#include "launcher_run.h"
#include "paths/run_variables.h"

namespace {
const wchar_t* const probe = L"probe_launcher.exe";
}

// Every hand-picked case of the shared list that the probe's UTF-8 report can show.
TEST(ChildRun, ArgumentsArriveExactly) {
  std::vector<std::wstring> arguments = caseArguments(ArgumentCarrier::utf8);
  ScratchTemp scratch(L"arguments");
  ProcessResult r = runLauncher(probe, arguments, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::wstring> expected{programBeside(probe)};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(r.out.substr(0, argumentBlock(expected).size()), argumentBlock(expected));
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

TEST(ChildRun, WithoutArgumentsTheChildGetsOnlyTheModulePath) {
  ScratchTemp scratch(L"no-arguments");
  ProcessResult r = runLauncher(probe, {}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.out.substr(0, argumentBlock({programBeside(probe)}).size()), argumentBlock({programBeside(probe)}));
}

// The caller of the parent gets the child's 32-bit status, whatever its high bits.
TEST(ChildRun, ExitStatusReachesTheCallerUnchanged) {
  for (const wchar_t* status : {L"0", L"7", L"-1", L"0xC0000005", L"0x80000000", L"259"}) {
    ScratchTemp scratch(L"status");
    ProcessResult r = runLauncher(probe, {L"--exit", status}, scratch);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(wcstoul(status, nullptr, 0))) << narrow(status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(scratch.entries().size(), 0u) << narrow(status) << ": left " << scratch.listing();
  }
}

// Started by a relative path from the executable's own directory: the child still gets the full
// module path as argument 0; what the user typed is kept in KORVAL_ORIGINAL_ARGV0. The target directory
// and the parent's id come down unchanged, and stale values from the caller's environment are dropped:
// the launcher starts with every variable of the run set, as one started by another run's application
// may, and none of those values reaches the application (a parent clears each one, or writes it anew),
// but the person's own switch of the debug lines.
TEST(ChildRun, EnvironmentCarriesTheParentsValues) {
  ScratchTemp scratch(L"environment");
  ProcessRun run;
  run.currentDirectory = directoryOf(programBeside(probe));
  run.commandLine = L"probe_launcher.exe x";
  // The parent id names the system process, which no launcher is; the rest hold a plain word.
  auto staleValue = [](const RunVariableRow& row) { return row.variable == RunVariable::parent ? "4" : "stale"; };
  for (const RunVariableRow& row : runVariables) run.setVariables.emplace_back(widen(row.name), widen(staleValue(row)));
  ProcessResult r = runLauncher(probe, {}, scratch, run);
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  ProbeReport report(r.out);
  for (const RunVariableRow& row : runVariables) {
    // The person's own (the debug switch) is passed on as it was; nothing of another run is.
    if (row.writer == RunVariableWriter::person) {
      EXPECT_EQ(report[std::string("env ") + row.name], staleValue(row)) << row.name << " did not reach the application";
    } else {
      EXPECT_NE(report[std::string("env ") + row.name], staleValue(row)) << row.name << " reached the application";
    }
  }

  std::vector<std::wstring> expected{programBeside(probe), L"x"};
  EXPECT_EQ(r.out.substr(0, argumentBlock(expected).size()), argumentBlock(expected));
  EXPECT_EQ(report["env KORVAL_ORIGINAL_ARGV0"], "probe_launcher.exe");
  EXPECT_TRUE(sameDirectory(widen(report["env KORVAL_ONEFILE_DIRECTORY"]), directoryOf(programBeside(probe))))
      << report["env KORVAL_ONEFILE_DIRECTORY"];
  EXPECT_EQ(report["env KORVAL_ONEFILE_PARENT"], std::to_string(r.processId));
  EXPECT_EQ(report["env KORVAL_ONEFILE_START"], "(unset)");
  EXPECT_EQ(report["env KORVAL_ONEFILE_PER_RUN"], "(unset)");

  // The third argument of run_code is the absolute path of the library that was loaded, in the
  // directory that the parent's values name.
  std::string directory = narrow(scratch.path()) + "\\onefile_" + report["env KORVAL_ONEFILE_PARENT"] + "_" +
                          report["env KORVAL_ONEFILE_TIME_US"] + "_" + report["env KORVAL_ONEFILE_RANDOM"];
  EXPECT_EQ(report["library"], directory + "\\probe.dll");
  EXPECT_EQ(report["module"], report["library"]);
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// Argument 0 as typed in other forms, and KORVAL_ONEFILE_DIRECTORY for executables elsewhere: the
// directory in a form that names it (short form allowed), a drive root as "C:".
TEST(ChildRun, OriginalArgumentZeroAndDirectoryForOtherPlaces) {
  ScratchTemp scratch(L"places");
  std::wstring blankDirectory = scratch.path() + L"\\dir with blank";
  CreateDirectoryW(blankDirectory.c_str(), nullptr);
  std::wstring inBlankDirectory = blankDirectory + L"\\my launcher.exe";
  std::wstring atRoot = L"C:\\korval-e2e-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  ASSERT_TRUE(CopyFileW(programBeside(probe).c_str(), inBlankDirectory.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(programBeside(probe).c_str(), atRoot.c_str(), FALSE));

  struct Case {
    std::wstring executable;
    std::wstring currentDirectory;
    std::wstring commandLine;
    std::string originalArgument0;
    std::wstring directory;  // empty: exactly "C:"
  } cases[] = {
      {inBlankDirectory, scratch.path(), L"\"dir with blank\\my launcher.exe\" x", "dir with blank\\my launcher.exe",
       blankDirectory},
      {inBlankDirectory, blankDirectory, L"\"my launcher\" x", "my launcher", blankDirectory},
      {atRoot, L"C:\\", L".\\" + atRoot.substr(3) + L" x", narrow(L".\\" + atRoot.substr(3)), L""},
  };
  for (const Case& c : cases) {
    ScratchTemp temp(L"place");
    ProcessRun run;
    run.application = c.executable;
    run.currentDirectory = c.currentDirectory;
    run.commandLine = c.commandLine;
    ProcessResult r = runLauncher(c.executable, {}, temp, run);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    ProbeReport report(r.out);
    std::vector<std::wstring> expected{c.executable, L"x"};
    EXPECT_EQ(r.out.substr(0, argumentBlock(expected).size()), argumentBlock(expected));
    EXPECT_EQ(report["env KORVAL_ORIGINAL_ARGV0"], c.originalArgument0);
    if (c.directory.empty()) {
      EXPECT_EQ(report["env KORVAL_ONEFILE_DIRECTORY"], "C:");
    } else {
      EXPECT_TRUE(sameDirectory(widen(report["env KORVAL_ONEFILE_DIRECTORY"]), c.directory))
          << report["env KORVAL_ONEFILE_DIRECTORY"];
    }
    EXPECT_EQ(temp.entries().size(), 0u) << temp.listing();
  }
  DeleteFileW(atRoot.c_str());
}

// Wildcards, as onefile_entry.h says: an argument holding * or ? that names files in the current
// directory reaches run_code as those names, one that names none as typed; the process's command line
// keeps every argument as typed, which is how an application takes a literal *. In a child and on a
// persistent launcher's warm start, which runs the application in the launcher's own process.
TEST(ChildRun, WildcardsAreExpandedInArgvAndKeptInTheCommandLine) {
  ScratchTemp scratch(L"wildcards");
  CreateDirectoryW(scratch.work().c_str(), nullptr);
  for (const wchar_t* name : {L"\\b.txt", L"\\a.txt", L"\\c.bin"}) {
    CloseHandle(CreateFileW((scratch.work() + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  const std::vector<std::wstring> typed{L"*.txt", L"x*.none", L"?.bin", L"--command-line"};
  struct Case {
    const char* what;
    const wchar_t* launcher;
    bool inLaunchersProcess;
  } cases[] = {
      {"child", probe, false},
      {"persistent launcher's first start: a child", L"persistent_first.exe", false},
      {"persistent launcher's warm start: the launcher's own process", L"persistent_first.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRun run;
    run.currentDirectory = scratch.work();
    ProcessResult r = runLauncher(c.launcher, typed, scratch, run);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    // In the order the directory lists them, which Wine does not sort.
    std::string sorted = argumentBlock({programBeside(c.launcher), L"a.txt", L"b.txt", L"x*.none", L"c.bin",
                                        L"--command-line"});
    std::string unsorted = argumentBlock({programBeside(c.launcher), L"b.txt", L"a.txt", L"x*.none", L"c.bin",
                                          L"--command-line"});
    std::string block = r.out.substr(0, sorted.size());
    EXPECT_TRUE(block == sorted || block == unsorted) << r.out;
    ProbeReport report(r.out);
    // KORVAL_ONEFILE_PARENT names the launcher that the user started: the child's parent, or the very
    // process that runs the application.
    EXPECT_EQ(report["env KORVAL_ONEFILE_PARENT"] == report["pid"], c.inLaunchersProcess) << r.out;
    EXPECT_EQ(report["env KORVAL_ONEFILE_PARENT"], std::to_string(r.processId));
    int count = 0;
    wchar_t** split = CommandLineToArgvW(widen(report["command-line"]).c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::wstring> line(split + 1, split + count);
    LocalFree(split);
    EXPECT_EQ(line, typed) << r.out;
  }
}

// An entry library in a subdirectory of the tree is loaded from there, and the whole tree goes.
TEST(ChildRun, EntryLibraryInASubdirectory) {
  ScratchTemp scratch(L"subdirectory");
  ProcessResult r = runLauncher(L"child_probe_tree.exe", {L"--exit", L"3"}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 3u) << r.err;
  ProbeReport report(r.out);
  std::string directory = narrow(scratch.path()) + "\\onefile_" + report["env KORVAL_ONEFILE_PARENT"] + "_" +
                          report["env KORVAL_ONEFILE_TIME_US"] + "_" + report["env KORVAL_ONEFILE_RANDOM"];
  EXPECT_EQ(report["library"], directory + "\\app\\probe.dll");
  EXPECT_EQ(report["module"], report["library"]);
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// The child never loads the shell library (and the window system it brings). The parent binds it only
// once its child has run for half a second, so whether it has when run_code runs is a race on a loaded
// machine and not asserted; its
// report shows the parent could be asked. The tree has directories of its own, whose creation walks
// upwards (which once made the parent ask the shell for the profile folder before the child started).
TEST(ChildRun, TheChildNeverLoadsTheShellLibrary) {
  ScratchTemp scratch(L"modules");
  ProcessResult r = runLauncher(L"child_probe_tree.exe", {L"--modules"}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  ProbeReport report(r.out);
  EXPECT_EQ(report["modules.child.shell32"], "0") << r.out;
  EXPECT_NE(report["modules.parent.shell32"], "-1") << r.out;
}
