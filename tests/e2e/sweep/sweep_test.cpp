// The trees that no ending removed: a parent killed hard (Task Manager's End task, `taskkill /F`, a
// crash), a tree that a later instance or a helper started without handles still used when its run
// ended, a removal cut short. A later start of any launcher of the user removes them once no process
// runs from them, and touches nothing else, however it is named.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "named_event.h"
#include "probe_report.h"
#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"

namespace {

constexpr char markText[] = "korval-onefile tree in use\n";

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A start that sweeps: the application sleeps long enough for the sweep to have its turn after the
// child's start (half a second) and finish a few small trees, and the run reports nothing of it.
void runSweepingStart(const ScratchTemp& scratch, const wchar_t* launcher, const wchar_t* sleepMs = L"1500") {
  ProcessResult r = runLauncher(launcher, {L"--sleep", sleepMs}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

// A run whose parent was killed hard while its application waits for go: the tree it leaves and the
// application, still running from it.
struct KilledRun {
  std::wstring tree;
  HANDLE application = nullptr;
};

KilledRun killParentWhileTheApplicationRuns(const ScratchTemp& scratch, const wchar_t* launcher, const NamedEvent& go) {
  NamedEvent ready(L"killed-ready");
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  std::wstring report = scratch.exe() + L"\\killed.txt";
  std::wstring path = programBeside(launcher);
  KilledRun killed;
  StartedProcess parent = startProcess(
      scratch.run(path, joinCommandLine({path, L"--output", report, L"--signal", ready.name, L"--wait", go.name})));
  EXPECT_NE(parent.process, nullptr) << parent.startError;
  if (parent.process == nullptr) return killed;
  EXPECT_EQ(WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0);
  ProbeReport probe(readTextInUse(report));
  killed.application = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(strtoul(probe["pid"].c_str(), nullptr, 10)));
  EXPECT_NE(killed.application, nullptr) << readTextInUse(report);
  // What `taskkill /F` and Task Manager's End task do: no cleanup of any kind.
  TerminateProcess(parent.process, 1);
  WaitForSingleObject(parent.process, 60000);
  CloseHandle(parent.process);
  std::wstring library = widen(probe["library"]);
  killed.tree = library.substr(0, library.find(L'\\', scratch.path().size() + 1));
  return killed;
}

// The launcher's security for a tree, as a test makes it: a protected DACL with one entry, full control
// for this process's user, inherited below; with everyoneReads, an entry that lets everyone read too.
struct TreeSecurity {
  std::vector<unsigned char> user;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;

  explicit TreeSecurity(bool everyoneReads) {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    user.resize(length);
    GetTokenInformation(token, TokenUser, user.data(), length, &length);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    static SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    acl.resize(1024);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION);
    AddAccessAllowedAceEx(list, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid);
    if (everyoneReads) {
      AddAccessAllowedAceEx(list, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_GENERIC_READ, everyone);
    }
    FreeSid(everyone);
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes = {sizeof attributes, &descriptor, FALSE};
  }
};

// What a tree whose run has ended looks like on disk, made by the test: the directory with the
// launcher's security, its in-use mark (with text, when not null) and a few files.
void makeTreeLike(const std::wstring& directory, bool ownerOnly, const char* mark) {
  TreeSecurity security(!ownerOnly);
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), &security.attributes)) << narrow(directory);
  if (mark != nullptr) {
    ASSERT_TRUE(writeWholeFile(directory + L"\\.korval-onefile-in-use", std::vector<uint8_t>(mark, mark + strlen(mark))));
  }
  ASSERT_TRUE(CreateDirectoryW((directory + L"\\data").c_str(), nullptr));
  ASSERT_TRUE(writeWholeFile(directory + L"\\data\\module.txt", {'m'}));
  ASSERT_TRUE(writeWholeFile(directory + L"\\probe.dll", {'M', 'Z'}));
}

// A tree of many files in 40 directories of 50, for a sweep that can be caught half-way.
void makeLargeEndedTree(const std::wstring& directory) {
  makeTreeLike(directory, true, markText);
  for (int d = 0; d < 40; ++d) {
    std::wstring sub = directory + L"\\d" + std::to_wstring(d);
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    for (int f = 0; f < 50; ++f) ASSERT_TRUE(writeWholeFile(sub + L"\\f" + std::to_wstring(f) + L".txt", {'x'}));
  }
}

size_t directoriesBelow(const std::wstring& directory) {
  size_t count = 0;
  for (const std::wstring& name : listDirectory(directory)) count += name.back() == L'\\' ? 1 : 0;
  return count;
}

}  // namespace

// The parent is killed while its application runs: the tree stays while the application runs from it,
// also through a later start, and a later start of another launcher removes it once the application
// has ended. A launcher packed with a template of its own sweeps that template's folder too; another
// launcher does not take its trees for its own.
TEST(Sweep, KilledParentsTreeGoesWithALaterStartOnceItsApplicationHasEnded) {
  struct Case {
    const char* what;
    const wchar_t* killed;    // the launcher whose parent is killed
    const wchar_t* unlike;    // a launcher that must leave the ended tree alone (null: none)
    const wchar_t* sweeping;  // the later start that removes it
  } cases[] = {
      {"default template", L"probe_launcher.exe", nullptr, L"child_probe_tree.exe"},
      {"a template of its own", L"child_fixed_name.exe", L"probe_launcher.exe", L"child_fixed_name.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp scratch(L"killed");
    NamedEvent go(L"killed-go");
    KilledRun killed = killParentWhileTheApplicationRuns(scratch, c.killed, go);
    ASSERT_NE(killed.application, nullptr);
    ASSERT_TRUE(exists(killed.tree + L"\\.korval-onefile-in-use")) << narrow(killed.tree);

    runSweepingStart(scratch, c.sweeping);
    EXPECT_TRUE(exists(killed.tree + L"\\probe.dll")) << "removed while its application runs";
    SetEvent(go.handle);
    ASSERT_EQ(WaitForSingleObject(killed.application, 60000), WAIT_OBJECT_0);
    CloseHandle(killed.application);
    EXPECT_TRUE(exists(killed.tree)) << "nothing removes a killed parent's tree but a later start";

    if (c.unlike != nullptr) {
      runSweepingStart(scratch, c.unlike);
      EXPECT_TRUE(exists(killed.tree + L"\\probe.dll")) << "taken for a tree of another template";
    }
    runSweepingStart(scratch, c.sweeping);
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

// Another program holds a file of the tree open when the run ends: the ending's retries give up and
// leave the tree, marked, and a later start removes it once the file is let go.
TEST(Sweep, TreeThatTheEndingCouldNotRemoveGoesWithALaterStart) {
  ScratchTemp scratch(L"held");
  NamedEvent ready(L"held-ready"), go(L"held-go");
  std::wstring launcher = programBeside(L"child_probe_tree.exe");
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  StartedProcess run = startProcess(scratch.run(
      launcher, joinCommandLine({launcher, L"--output", scratch.exe() + L"\\held.txt", L"--signal", ready.name,
                                 L"--wait", go.name})));
  ASSERT_NE(run.process, nullptr) << run.startError;
  ASSERT_EQ(WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(scratch.entries().size(), 1u) << scratch.listing();
  std::wstring tree = scratch.path() + L"\\" + scratch.entries()[0];
  HANDLE held = CreateFileW((tree + L"\\data\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  SetEvent(go.handle);
  ASSERT_EQ(WaitForSingleObject(run.process, 60000), WAIT_OBJECT_0);
  CloseHandle(run.process);
  EXPECT_TRUE(exists(tree + L"\\data\\held.txt"));

  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_TRUE(exists(tree + L"\\data\\held.txt")) << "removed while another program holds it";
  CloseHandle(held);
  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// Folders named like trees that are not a launcher's ended trees: no in-use mark, a mark with other
// text, an access list that lets others in, a file; beside one that is an ended tree in every way and
// an empty one with the launcher's access list (what a removal cut short after the mark leaves), which
// go. Nothing of the others changes.
TEST(Sweep, OnlyWhatALauncherMadeIsRemovedHoweverItIsNamed) {
  ScratchTemp scratch(L"decoys");
  std::wstring temp = scratch.path() + L"\\";
  ASSERT_TRUE(CreateDirectoryW((temp + L"onefile_1_000001_AAAAAAAAAAA").c_str(), nullptr));  // empty
  makeTreeLike(temp + L"onefile_2_000002_BBBBBBBBBBB", false, markText);  // everyone may read it
  makeTreeLike(temp + L"onefile_3_000003_CCCCCCCCCCC", true, nullptr);   // no mark
  makeTreeLike(temp + L"onefile_4_000004_DDDDDDDDDDD", true, "korval-onefile tree\n");
  ASSERT_TRUE(writeWholeFile(temp + L"onefile_5_000005_EEEEEEEEEEE", {'x'}));
  std::map<std::wstring, uint64_t> before = scratch.snapshot();
  makeTreeLike(temp + L"onefile_6_000006_FFFFFFFFFFF", true, markText);  // an ended tree
  TreeSecurity ownerOnly(false);
  ASSERT_TRUE(CreateDirectoryW((temp + L"onefile_8_000008_IIIIIIIIIII").c_str(), &ownerOnly.attributes));

  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_FALSE(exists(temp + L"onefile_6_000006_FFFFFFFFFFF")) << "the ended tree was not swept";
  EXPECT_FALSE(exists(temp + L"onefile_8_000008_IIIIIIIIIII")) << "the empty one was not swept";
  EXPECT_EQ(scratch.snapshot(), before);
}

// The application starts its own launcher again, and that instance outlives the run that made the
// tree: the tree stays whole through a sweeping start while the instance runs from it, and goes with
// the first start after the instance's end.
TEST(Sweep, TreeOfARunningLaterInstanceStaysUntilItEnds) {
  ScratchTemp scratch(L"instance");
  NamedEvent go(L"instance-go");
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  std::wstring report = scratch.exe() + L"\\first.txt";
  // Not captured: the instance inherits the first run's standard handles and would hold a pipe open.
  std::wstring launcher = programBeside(L"child_probe_tree.exe");
  ProcessRun run = scratch.run(launcher, joinCommandLine({launcher, L"--output", report, L"--start-again", L"--output",
                                                          scratch.exe() + L"\\again.txt", L"--wait", go.name}));
  run.captureOutput = false;
  ProcessResult first = runProcess(run);
  ASSERT_TRUE(first.started) << first.startError;
  ASSERT_EQ(first.exitCode, 0u) << readTextInUse(report);
  ProbeReport firstRun(readTextInUse(report));
  HANDLE again = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(strtoul(firstRun["again-pid"].c_str(), nullptr, 10)));
  ASSERT_NE(again, nullptr) << readTextInUse(report);
  std::wstring library = widen(firstRun["library"]);
  std::wstring tree = library.substr(0, library.rfind(L"\\app\\probe.dll"));

  runSweepingStart(scratch, L"probe_launcher.exe");
  for (const wchar_t* file : {L"\\app\\probe.dll", L"\\a.txt", L"\\data\\held.txt", L"\\z\\last.txt"}) {
    EXPECT_TRUE(exists(tree + file)) << narrow(tree + file) << " is gone while an instance runs from the tree";
  }
  SetEvent(go.handle);
  ASSERT_EQ(WaitForSingleObject(again, 60000), WAIT_OBJECT_0);
  CloseHandle(again);
  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A run of the helper tree whose application starts helper.exe of its tree and returns status 0x5EED0009
// at once: the helper's process (open for SYNCHRONIZE), the tree, and what the application reported.
struct HelperRun {
  HANDLE helper = nullptr;
  std::wstring tree;
  std::string report;
};

HelperRun runApplicationStartingAHelper(const ScratchTemp& scratch, const wchar_t* how, const std::wstring& helperReport,
                                        const NamedEvent& go) {
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  std::wstring report = scratch.exe() + L"\\application.txt";
  std::wstring launcher = programBeside(L"sweep_helper_tree.exe");
  ProcessRun launch = scratch.run(launcher, joinCommandLine({launcher, L"--output", report, L"--exit", L"0x5EED0009", how,
                                                             L"helper.exe", L"--output", helperReport, L"--wait", go.name,
                                                             L"--tree-intact"}));
  // Not captured: Wine hands a program started without handles its starter's standard handles all the
  // same, and the helper would hold a pipe open.
  launch.captureOutput = false;
  ProcessResult r = runProcess(launch);
  HelperRun run;
  run.report = readTextInUse(report);
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0x5EED0009u) << run.report;
  ProbeReport application(run.report);
  run.helper = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(strtoul(application["helper-pid"].c_str(), nullptr, 10)));
  std::wstring library = widen(application["library"]);
  run.tree = library.substr(0, library.rfind(L"\\probe.dll"));
  return run;
}

// The application starts a program of its tree without handing it any handle (as a shell, most process
// libraries and updaters start one) and returns. The launcher ends with the application's status
// without waiting for the helper, which is still waiting when the run has ended; the helper then reads
// every file of its tree, also after a sweeping start; the tree goes with the first start after the
// helper's end.
TEST(Sweep, TreeOfAHelperStartedWithoutHandlesStaysUntilItEnds) {
  ScratchTemp scratch(L"helper");
  NamedEvent go(L"helper-go");
  std::wstring helperReport = scratch.exe() + L"\\helper.txt";
  HelperRun run = runApplicationStartingAHelper(scratch, L"--start-helper", helperReport, go);
  ASSERT_NE(run.helper, nullptr) << "the helper did not start, or ended before it was let go: " << run.report;

  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_TRUE(exists(run.tree + L"\\data\\held.txt")) << "removed while the helper runs";
  SetEvent(go.handle);
  ASSERT_EQ(WaitForSingleObject(run.helper, 60000), WAIT_OBJECT_0);
  CloseHandle(run.helper);
  ProbeReport helper(readTextInUse(helperReport));
  // probe.dll, helper.exe, data\held.txt, z\last.txt and the in-use mark
  EXPECT_EQ(helper["tree-files-at-start"], "5") << readTextInUse(helperReport);
  EXPECT_EQ(helper["tree-intact"], "yes") << readTextInUse(helperReport);

  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A helper that the application starts out of its job on purpose (CREATE_BREAKAWAY_FROM_JOB) starts,
// the run ends without waiting for it, and what its end could not remove of the tree (the system keeps
// a running program's file) goes with a later start.
TEST(Sweep, HelperThatLeavesTheApplicationsJobStartsAndIsItsOwn) {
  ScratchTemp scratch(L"breakaway");
  NamedEvent go(L"breakaway-go");
  HelperRun run = runApplicationStartingAHelper(scratch, L"--start-helper-breakaway", scratch.exe() + L"\\helper.txt", go);
  ASSERT_NE(run.helper, nullptr) << "the helper did not start: " << run.report;
  SetEvent(go.handle);
  ASSERT_EQ(WaitForSingleObject(run.helper, 60000), WAIT_OBJECT_0);
  CloseHandle(run.helper);
  runSweepingStart(scratch, L"probe_launcher.exe");
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// Two launchers start at once and sweep the same ended trees: each tree goes, both runs succeed and
// neither says anything about the other's work.
TEST(Sweep, TwoStartsAtOnceSweepTogetherAndReportNothing) {
  ScratchTemp scratch(L"together");
  for (int i = 0; i < 6; ++i) {
    makeTreeLike(scratch.path() + L"\\onefile_" + std::to_wstring(100 + i) + L"_000100_GGGGGGGGGG" + std::to_wstring(i),
                 true, markText);
  }
  ProcessResult results[2];
  std::thread one([&] { results[0] = runLauncher(L"probe_launcher.exe", {L"--sleep", L"1500"}, scratch); });
  std::thread two([&] { results[1] = runLauncher(L"child_probe_tree.exe", {L"--sleep", L"1500"}, scratch); });
  one.join();
  two.join();
  for (const ProcessResult& r : results) {
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A sweep that is cut short, here as hard as it gets: its parent is killed half-way through a large
// ended tree. What is left is still proved to be a tree, and the next start finishes it.
TEST(Sweep, SweepCutShortIsFinishedByTheNextStart) {
  ScratchTemp scratch(L"cut-short");
  std::wstring large = scratch.path() + L"\\onefile_7_000007_HHHHHHHHHHH";
  makeLargeEndedTree(large);
  NamedEvent go(L"cut-short-go");
  std::wstring path = programBeside(L"probe_launcher.exe");
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  StartedProcess parent = startProcess(
      scratch.run(path, joinCommandLine({path, L"--output", scratch.exe() + L"\\cut.txt", L"--wait", go.name})));
  ASSERT_NE(parent.process, nullptr) << parent.startError;
  const size_t all = directoriesBelow(large);
  size_t left = all;
  for (int i = 0; i < 6000 && left == all; ++i) {
    Sleep(5);
    left = directoriesBelow(large);
  }
  TerminateProcess(parent.process, 1);
  WaitForSingleObject(parent.process, 60000);
  CloseHandle(parent.process);
  SetEvent(go.handle);
  ASSERT_GT(left, 0u) << "the sweep finished before it could be cut short";
  ASSERT_LT(left, all) << "the sweep never began";
  EXPECT_TRUE(exists(large + L"\\.korval-onefile-in-use"));

  // The killed run's application ends once let go, and its tree is an ended one too. What is left of
  // the large tree may take more than one start under a loaded Wine (a start sweeps while its
  // application runs, and a quarter of a second after): each goes on where the last one stopped.
  for (int start = 0; start < 3 && scratch.entries().size() > 0; ++start) {
    runSweepingStart(scratch, L"probe_launcher.exe", L"5000");
  }
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// The parent is killed while its ending removes the tree (the application has ended), or parent and
// application are killed together while it runs: whatever is left at that moment, a whole tree, a
// part of one or an empty folder, is proved a tree and goes with the next starts.
TEST(Sweep, ParentsKilledDuringTheirEndingLeaveNothingTheNextStartsDoNotRemove) {
  struct Case {
    DWORD afterApplicationEndMs;  // the kill this long after the application's end
    bool together;                // parent and application killed together while it runs
  } cases[] = {{0, false}, {20, false}, {50, false}, {100, false}, {200, false}, {400, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.together ? std::string("parent and application together")
                            : std::to_string(c.afterApplicationEndMs) + " ms after the application's end");
    ScratchTemp scratch(L"killed-ending");
    NamedEvent ready(L"killed-ending-ready"), go(L"killed-ending-go");
    CreateDirectoryW(scratch.exe().c_str(), nullptr);
    std::wstring report = scratch.exe() + L"\\killed.txt";
    std::wstring path = programBeside(L"sweep_many_files.exe");
    StartedProcess parent = startProcess(
        scratch.run(path, joinCommandLine({path, L"--output", report, L"--signal", ready.name, L"--wait", go.name})));
    ASSERT_NE(parent.process, nullptr) << parent.startError;
    ASSERT_EQ(WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0);
    ProbeReport probe(readTextInUse(report));
    HANDLE application = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                     static_cast<DWORD>(strtoul(probe["pid"].c_str(), nullptr, 10)));
    ASSERT_NE(application, nullptr) << readTextInUse(report);
    if (c.together) {
      TerminateProcess(parent.process, 1);
      TerminateProcess(application, 1);
    } else {
      SetEvent(go.handle);
      ASSERT_EQ(WaitForSingleObject(application, 60000), WAIT_OBJECT_0);
      Sleep(c.afterApplicationEndMs);
      TerminateProcess(parent.process, 1);
    }
    WaitForSingleObject(parent.process, 60000);
    WaitForSingleObject(application, 60000);
    CloseHandle(parent.process);
    CloseHandle(application);

    // A start sweeps for as long as its application runs and a quarter of a second after; a large tree
    // may take more than one under a loaded Wine, each going on where the last one stopped.
    for (int start = 0; start < 3 && scratch.entries().size() > 0; ++start) {
      runSweepingStart(scratch, L"probe_launcher.exe", L"3000");
    }
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}
