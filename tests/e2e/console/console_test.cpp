// Console launchers and ordinary programs as the entry, through real parents under Wine: the subsystem
// that pack chose, what a program entry receives and gives back, standard input and output through
// pipes, and Ctrl-C in a console launcher, which belongs to the application.
#include <gtest/gtest.h>
#include <windows.h>


#include <string>
#include <vector>

#include "argument_cases.h"
#include "ctrl_c.h"
#include "named_event.h"
#include "probe_report.h"
#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"

namespace {

// The subsystem field of an image's optional header.
WORD subsystemOf(const std::wstring& path) {
  std::vector<uint8_t> image = readWholeFile(path);
  if (image.size() < 0x40) return 0;
  DWORD pe = *reinterpret_cast<const DWORD*>(&image[0x3C]);
  if (pe + 24 + 70 > image.size()) return 0;
  return *reinterpret_cast<const WORD*>(&image[pe + 24 + 68]);
}

}  // namespace

TEST(ConsoleLauncher, PackChoosesTheSubsystem) {
  struct Case {
    const wchar_t* launcher;
    WORD subsystem;
  } cases[] = {
      {L"probe_launcher.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI},         // a library: GUI unless asked
      {L"console_library.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI},        // --console
      {L"program_console.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI},        // the program's own
      {L"program_gui.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI},            // the program's own
      {L"program_console_as_gui.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI}, // --gui over the program's
      {L"program_gui_as_console.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI}, // --console over the program's
  };
  for (const Case& c : cases) EXPECT_EQ(subsystemOf(programBeside(c.launcher)), c.subsystem) << narrow(c.launcher);
}

// A program entry is started from the tree as the launcher's own child: the arguments exactly, with
// the launcher's path as argument 0, the 32-bit status back, the KORVAL_* values, the presentation the
// launcher was given, and no tree left afterwards. For a console and a GUI program alike.
TEST(ProgramEntry, RunsFromTheTreeAsTheLaunchersChild) {
  std::vector<std::wstring> arguments = caseArguments(ArgumentCarrier::utf8);
  for (const wchar_t* launcher : {L"program_console.exe", L"program_gui.exe", L"program_console_as_gui.exe"}) {
    SCOPED_TRACE(narrow(launcher));
    ScratchTemp scratch(L"program");
    ProcessRun run;
    run.startupFlags = STARTF_USESHOWWINDOW;
    run.showWindow = SW_SHOWMINNOACTIVE;
    std::vector<std::wstring> line = arguments;
    line.insert(line.end(), {L"--exit", L"0xC0000005"});
    ProcessResult r = runLauncher(launcher, line, scratch, run);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0xC0000005u) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::wstring> expected{programBeside(launcher)};
    expected.insert(expected.end(), line.begin(), line.end());
    EXPECT_EQ(r.out.substr(0, argumentBlock(expected).size()), argumentBlock(expected));

    ProbeReport report(r.out);
    EXPECT_EQ(report["ppid"], std::to_string(r.processId)) << "the launcher is its parent, nothing in between";
    EXPECT_EQ(report["env KORVAL_ONEFILE_PARENT"], std::to_string(r.processId));
    std::string tree = narrow(scratch.path()) + "\\onefile_" + report["env KORVAL_ONEFILE_PARENT"] + "_" +
                       report["env KORVAL_ONEFILE_TIME_US"] + "_" + report["env KORVAL_ONEFILE_RANDOM"];
    EXPECT_EQ(report["module"].rfind(tree + "\\", 0), 0u) << "the program runs from the tree: " << report["module"];
    EXPECT_EQ(report["env KORVAL_ORIGINAL_ARGV0"], narrow(programBeside(launcher)));
    EXPECT_EQ(report["startup.show"], std::to_string(SW_SHOWMINNOACTIVE));
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

// Exit statuses of every width come back unchanged from a program entry too.
TEST(ProgramEntry, ExitStatusReachesTheCallerUnchanged) {
  for (const wchar_t* status : {L"0", L"7", L"-1", L"0x80000000", L"259"}) {
    ScratchTemp scratch(L"program-status");
    ProcessResult r = runLauncher(L"program_console.exe", {L"--exit", status}, scratch);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(wcstoul(status, nullptr, 0))) << narrow(status);
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

// A persistent launcher of a program: the program runs from the kept tree, which is reused by the next
// start and stays afterwards.
TEST(ProgramEntry, RunsFromAPersistentTree) {
  ScratchTemp scratch(L"program-persistent");
  ProcessResult first = runLauncher(L"program_persistent.exe", {L"--exit", L"3"}, scratch);
  ASSERT_TRUE(first.started) << first.startError;
  EXPECT_EQ(first.exitCode, 3u) << first.err;
  std::string module = ProbeReport(first.out)["module"];
  EXPECT_NE(module.find("\\korval-program-persistent\\"), std::string::npos) << module;
  EXPECT_NE(module.find("\\bin\\probe_console.exe"), std::string::npos) << module;
  EXPECT_NE(GetFileAttributesW(widen(module).c_str()), INVALID_FILE_ATTRIBUTES) << "the tree is kept";

  ProcessResult second = runLauncher(L"program_persistent.exe", {L"--exit", L"4"}, scratch);
  EXPECT_EQ(second.exitCode, 4u) << second.err;
  EXPECT_EQ(ProbeReport(second.out)["module"], module) << "the second start uses the same tree";
}

// The program starts its launcher (argument 0) again, as an application that restarts itself or starts
// a worker of its own does: that instance runs the program too, with its own arguments, and both
// statuses come back exactly. A program entry has no child role of its own, so the instance is a
// launcher of its own (per run: a tree of its own; persistent: the same tree) and never takes the
// program for an entry library.
TEST(ProgramEntry, AnInstanceThatTheProgramStartsRunsTheProgram) {
  for (const wchar_t* name : {L"program_console.exe", L"program_persistent.exe"}) {
    SCOPED_TRACE(narrow(name));
    ScratchTemp scratch(L"program-again");
    NamedEvent go(L"program-again-go");
    std::wstring launcher = programBeside(name);
    std::wstring firstReport = scratch.exe() + L"\\first.txt";
    std::wstring secondReport = scratch.exe() + L"\\second.txt";
    CreateDirectoryW(scratch.exe().c_str(), nullptr);
    ProcessRun run = scratch.run(launcher, joinCommandLine({launcher, L"--output", firstReport, L"--exit", L"5",
                                                            L"--start-again", L"--output", secondReport, L"--wait",
                                                            go.name, L"--exit", L"7"}));
    StartedProcess first = startProcess(run);
    ASSERT_NE(first.process, nullptr) << first.startError;
    ASSERT_EQ(WaitForSingleObject(first.process, 60000), WAIT_OBJECT_0);
    DWORD firstStatus = 0;
    GetExitCodeProcess(first.process, &firstStatus);
    CloseHandle(first.process);
    ProbeReport firstRun(readTextInUse(firstReport));
    EXPECT_EQ(firstStatus, 5u) << readTextInUse(firstReport);

    DWORD againId = static_cast<DWORD>(strtoul(firstRun["again-pid"].c_str(), nullptr, 10));
    ASSERT_NE(againId, 0u) << readTextInUse(firstReport);
    HANDLE again = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, againId);
    ASSERT_NE(again, nullptr) << "the instance ended before it was let go\n" << readTextInUse(secondReport);
    SetEvent(go.handle);
    ASSERT_EQ(WaitForSingleObject(again, 60000), WAIT_OBJECT_0);
    DWORD againStatus = 0;
    GetExitCodeProcess(again, &againStatus);
    CloseHandle(again);
    EXPECT_EQ(againStatus, 7u) << readTextInUse(secondReport);
    std::string module = ProbeReport(readTextInUse(secondReport))["module"];
    EXPECT_NE(module.find("\\probe_console.exe"), std::string::npos) << "the program ran: " << module;
    if (wcscmp(name, L"program_console.exe") == 0) {
      EXPECT_NE(module, firstRun["module"]) << "a per-run instance runs from a tree of its own";
    } else {
      EXPECT_EQ(module, firstRun["module"]) << "a persistent launcher's instance runs from its tree";
    }
  }
}

// A console application reads the standard input it is given and writes where the launcher writes,
// through pipes here; for a library entry in a console launcher and for a console program.
TEST(ConsoleLauncher, StandardInputAndOutputReachTheApplication) {
  for (const wchar_t* launcher : {L"console_library.exe", L"program_console.exe"}) {
    SCOPED_TRACE(narrow(launcher));
    ScratchTemp scratch(L"console-pipes");
    ProcessRun run;
    run.input = "a line for the application\r\n";
    ProcessResult r = runLauncher(launcher, {L"--read-line", L"--exit", L"5"}, scratch, run);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 5u) << r.err;
    EXPECT_EQ(ProbeReport(r.out)["stdin"], "a line for the application") << r.out;
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}


// An application that handles Ctrl-C (a shell cancelling a line) keeps running: the launcher neither
// ends it nor itself, and when the application ends by itself its status comes back and the tree goes.
// It runs on past the five seconds that a GUI launcher gives a child before terminating it.
TEST(ConsoleLauncher, CtrlCIsTheApplicationsWhenItHandlesIt) {
  for (const wchar_t* launcher : {L"console_library.exe", L"program_console.exe"}) {
    SCOPED_TRACE(narrow(launcher));
    ScratchTemp scratch(L"console-ctrl-c-handled");
    CtrlCOutcome outcome =
        pressCtrlC(launcher, scratch, {L"--ignore-ctrl-c", L"--signal", L"READY", L"--sleep", L"6500", L"--exit", L"9"});
    ASSERT_GE(outcome.elapsed, 0) << outcome.out;
    EXPECT_EQ(outcome.status, 9u) << "the application ran on and ended by itself\n" << outcome.out;
    EXPECT_GE(outcome.elapsed, 6000) << outcome.out;
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

// One that does not handle it ends by the system's default handling; the launcher removes the tree as
// after any end and passes the status on.
TEST(ConsoleLauncher, CtrlCEndsAnApplicationThatDoesNotHandleIt) {
  for (const wchar_t* launcher : {L"console_library.exe", L"program_console.exe"}) {
    SCOPED_TRACE(narrow(launcher));
    ScratchTemp scratch(L"console-ctrl-c");
    CtrlCOutcome outcome = pressCtrlC(launcher, scratch, {L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"});
    ASSERT_GE(outcome.elapsed, 0) << outcome.out;
    EXPECT_TRUE(outcome.status == 0 || outcome.status == endedByCtrlC) << outcome.status << "\n" << outcome.out;
    EXPECT_LT(outcome.elapsed, 4900) << "the application was not ended by the event\n" << outcome.out;
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

// A persistent console launcher's warm start runs the application in its own process: Ctrl-C is the
// application's there too, handled or not.
TEST(ConsoleLauncher, CtrlCIsTheApplicationsOnAWarmStart) {
  const wchar_t* launcher = L"console_persistent.exe";
  struct Case {
    const char* what;
    std::vector<std::wstring> arguments;
    bool handles;
  } cases[] = {
      {"handled", {L"--ignore-ctrl-c", L"--signal", L"READY", L"--sleep", L"6500", L"--exit", L"9"}, true},
      {"not handled", {L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp scratch(L"console-warm-ctrl-c");
    std::wstring path = programBeside(launcher);
    ProcessResult first = runProcess(scratch.run(path, joinCommandLine({path})));
    ASSERT_EQ(first.exitCode, 0u) << first.out << first.err;
    CtrlCOutcome outcome = pressCtrlC(launcher, scratch, c.arguments);
    ASSERT_GE(outcome.elapsed, 0) << outcome.out;
    if (c.handles) {
      EXPECT_EQ(outcome.status, 9u) << outcome.out;
      EXPECT_GE(outcome.elapsed, 6000) << outcome.out;
    } else {
      EXPECT_TRUE(outcome.status == 0 || outcome.status == endedByCtrlC) << outcome.status << "\n" << outcome.out;
      EXPECT_LT(outcome.elapsed, 4900) << outcome.out;
    }
    EXPECT_NE(outcome.out.find("argc="), std::string::npos) << "the application never ran\n" << outcome.out;
  }
}
