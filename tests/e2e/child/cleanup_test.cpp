// The parent's cleanup through real runs: a file that another process holds open, Ctrl-C while the
// child runs (delivered through a console, which a headless Wine has only when a program makes one),
// also in a persistent tree, which it must leave whole; trees deeper than MAX_PATH, a read-only file
// and a link to a directory outside the tree.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctrl_c.h"
#include "launcher_run.h"
#include "named_event.h"
#include "scenario.h"
#include "test_files.h"
#include "wine.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A launcher run on a thread of its own, so that the test can act while the child runs.
struct BackgroundRun {
  ProcessResult result;
  std::thread thread;
  BackgroundRun(const wchar_t* launcher, std::vector<std::wstring> arguments, const ScratchTemp& scratch)
      : thread([this, launcher, arguments, &scratch] { result = runLauncher(launcher, arguments, scratch); }) {}
  ProcessResult& finish() {
    thread.join();
    return result;
  }
};

}  // namespace

// The test program holds a file of the unpacked tree while the child ends: the parent retries its
// 21 delete requests, then exits with the child's status and leaves the directory.
TEST(Cleanup, FileHeldByAnotherProcessMakesTheParentRetryThenGiveUp) {
  ScratchTemp scratch(L"held");
  NamedEvent ready(L"held-ready"), go(L"held-go");
  BackgroundRun run(L"child_probe_tree.exe", {L"--signal", ready.name, L"--wait", go.name, L"--exit", L"7"},
                    scratch);
  ASSERT_EQ(WaitForSingleObject(ready.handle, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(scratch.entries().size(), 1u) << scratch.listing();
  std::wstring target = scratch.path() + L"\\" + scratch.entries()[0];
  HANDLE held = CreateFileW((target + L"\\data\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(held, INVALID_HANDLE_VALUE);
  Clock::time_point released = Clock::now();
  SetEvent(go.handle);
  ProcessResult& r = run.finish();
  long long elapsed = millisecondsSince(released);

  EXPECT_EQ(r.exitCode, 7u) << r.err;
  EXPECT_EQ(r.err, "");
  DWORD attributes = GetFileAttributesW(target.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  EXPECT_NE(GetFileAttributesW((target + L"\\data\\held.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  // Twenty pauses of 100 ms between the requests.
  EXPECT_GE(elapsed, 1900);
  CloseHandle(held);
}


// The child ends by the system's default handling, well within the grace period (it would otherwise
// have slept on and returned 9); the parent's handler sees it end and removes the directory. The parent
// ends by its main thread with the child's status or by the default handling of the event itself;
// Wine's default handling exits with 0 where Windows gives STATUS_CONTROL_C_EXIT.
TEST(Cleanup, CtrlCWhileTheChildRunsEndsItAndRemovesTheDirectory) {
  ScratchTemp scratch(L"ctrl-c");
  CtrlCOutcome outcome = pressCtrlC(L"probe_launcher.exe", scratch, {L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"});
  ASSERT_GE(outcome.elapsed, 0) << outcome.out;
  EXPECT_TRUE(outcome.status == 0 || outcome.status == endedByCtrlC) << outcome.status << "\n" << outcome.out;
  EXPECT_LT(outcome.elapsed, 4900) << "the child was not ended by the event but terminated";
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A child that swallows Ctrl-C gets five seconds, is then terminated (it would otherwise have slept on
// and returned 9), and the directory is removed. A terminated child never reads as a success: the
// launcher ends with the status that the system gives a program ended by Ctrl-C, whichever of its
// threads ends it.
TEST(Cleanup, ChildThatIgnoresCtrlCIsTerminatedAfterFiveSeconds) {
  ScratchTemp scratch(L"ctrl-c-ignored");
  CtrlCOutcome outcome = pressCtrlC(L"probe_launcher.exe", scratch, {L"--ignore-ctrl-c", L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"});
  ASSERT_GE(outcome.elapsed, 0) << outcome.out;
  EXPECT_EQ(outcome.status, endedByCtrlC) << outcome.out;
  EXPECT_GE(outcome.elapsed, 4900) << "terminated before its grace period\n" << outcome.out;
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A persistent tree is shared with later starts and other instances: Ctrl-C ends the application as
// for any launcher, and the tree stays whole, its marker included, with nothing half-made beside it.
TEST(Cleanup, CtrlCLeavesAPersistentTreeWhole) {
  ScratchTemp scratch(L"ctrl-c-persistent");
  CtrlCOutcome outcome =
      pressCtrlC(L"persistent_first.exe", scratch, {L"--signal", L"READY", L"--sleep", L"60000", L"--exit", L"9"});
  ASSERT_GE(outcome.elapsed, 0) << outcome.out;
  EXPECT_TRUE(outcome.status == 0 || outcome.status == endedByCtrlC) << outcome.status << "\n" << outcome.out;
  EXPECT_LT(outcome.elapsed, 4900) << "the child was not ended by the event but terminated";

  std::string library = ProbeReport(outcome.out)["library"];
  ASSERT_NE(library.find("\\probe.dll"), std::string::npos) << outcome.out;
  std::wstring tree = widen(library.substr(0, library.rfind('\\')));
  for (const wchar_t* file : {L"\\probe.dll", L"\\data\\build.txt", L"\\data\\deep\\er\\leaf.txt",
                              L"\\.korval-onefile-tree"}) {
    EXPECT_NE(GetFileAttributesW((tree + file).c_str()), INVALID_FILE_ATTRIBUTES) << tree << file;
  }
  std::vector<std::wstring> beside = listDirectory(tree.substr(0, tree.rfind(L'\\')));
  ASSERT_FALSE(beside.empty());
  for (const std::wstring& name : beside) EXPECT_EQ(name.find(L".staging"), std::wstring::npos) << narrow(name);
}

// Applications whose deepest file lies at these lengths (the full path, from the drive on): at 260 and
// beyond the shell's delete removes nothing, and the parent used to retry for two seconds and leave
// the tree. The temporary directory is padded so that the length is exact: the target directory is
// it, a backslash and "onefile_<pid>_<6 digits>_<11 characters>", where only the pid's digits vary, so
// a run with a wrong guess of them is repeated with the length it showed. Once a Wine server has freed
// 256 process and thread ids it hands them out again, oldest first, so ids of three and four digits
// can alternate from one run to the next (a full test run missed four times in a row): hence up to 16.
TEST(Cleanup, DeepTreesRunAndLeaveNothingBehind) {
  struct Case {
    size_t deepest;
    const wchar_t* launcher;
    size_t relative;  // the deep file's name below the target directory, as packed
  } cases[] = {{259, L"child_deep_150.exe", 150},
               {260, L"child_deep_150.exe", 150},
               {300, L"child_deep_150.exe", 150},
               {600, L"child_deep_480.exe", 480}};
  for (const Case& c : cases) {
    size_t pidDigits = 3;
    size_t reached = 0;
    for (int attempt = 0; attempt < 16 && reached != c.deepest; ++attempt) {
      size_t targetLength = c.deepest - 1 - c.relative;
      ScratchTemp scratch(L"deep", targetLength - 1 - (27 + pidDigits));
      ProcessResult r = runLauncher(c.launcher, {L"--deepest"}, scratch);
      ASSERT_TRUE(r.started) << r.startError;
      ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      ProbeReport report(r.out);
      reached = strtoul(report["deepest"].c_str(), nullptr, 10);
      std::wstring target = directoryOf(widen(report["library"]));
      pidDigits = target.size() - scratch.path().size() - 1 - 27;
      EXPECT_EQ(scratch.entries().size(), 0u) << c.deepest << " units: left " << scratch.listing();
    }
    EXPECT_EQ(reached, c.deepest) << "no run reached the length";
  }
}

// The application makes one of its files read-only; the cleanup clears the attribute to remove it.
TEST(Cleanup, ReadOnlyFileIsRemoved) {
  ScratchTemp scratch(L"read-only");
  ProcessResult r = runLauncher(L"child_probe_tree.exe", {L"--read-only", L"..\\data\\held.txt"}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(ProbeReport(r.out)["read-only ..\\data\\held.txt"], "yes") << r.out;
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

namespace {

// A link to a directory, as a test can make one.
enum class DirectoryLink { none, junction, unixSymlink };

// A junction (mount point reparse point): Windows lets any user make one. Wine refuses the request
// (error 50) and its CreateSymbolicLinkW reports success without making anything.
bool makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  // The mount point layout of REPARSE_DATA_BUFFER: the substitute name ("\??\" and the path), then
  // the print name, each terminated.
  std::wstring substitute = L"\\??\\" + target;
  std::vector<wchar_t> names(substitute.begin(), substitute.end());
  names.push_back(0);
  names.insert(names.end(), target.begin(), target.end());
  names.push_back(0);
  struct {
    DWORD tag;
    WORD dataLength, reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    wchar_t buffer[2048];
  } request{};
  request.tag = IO_REPARSE_TAG_MOUNT_POINT;
  request.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  request.printOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  request.printLength = static_cast<WORD>(target.size() * sizeof(wchar_t));
  memcpy(request.buffer, names.data(), names.size() * sizeof(wchar_t));
  request.dataLength = static_cast<WORD>(8 + names.size() * sizeof(wchar_t));
  DWORD returned = 0;
  BOOL made = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, &request, 8 + request.dataLength, nullptr, 0,
                              &returned, nullptr);
  CloseHandle(directory);
  if (!made) RemoveDirectoryW(link.c_str());
  return made != 0;
}

// Wine's name of a path on the Linux side.
std::string unixPath(const std::wstring& path) {
  typedef char*(CDECL * UnixFileNameFunction)(const wchar_t*);
  auto unixFileName = reinterpret_cast<UnixFileNameFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixFileName == nullptr) return "";
  char* name = unixFileName(path.c_str());
  std::string text = name != nullptr ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

// Runs a Linux program: Wine starts one given by its Unix path through the Z: drive. Wine reports no
// end of such a process, so the caller watches for the program's effect instead.
void runUnixProgram(const wchar_t* program, const std::wstring& commandLine) {
  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

bool waitForAttributes(const std::wstring& path, bool (*wanted)(DWORD)) {
  for (int i = 0; i < 100; ++i) {
    if (wanted(GetFileAttributesW(path.c_str()))) return true;
    Sleep(50);
  }
  return false;
}

// The link, whichever kind the system lets a test make; a Unix symbolic link is removed again (from
// the Linux side, the only way Wine has) when the guard goes.
struct LinkGuard {
  DirectoryLink kind = DirectoryLink::none;
  std::wstring link;
  LinkGuard(const std::wstring& link_, const std::wstring& target) : link(link_) {
    if (makeJunction(link, target)) {
      kind = DirectoryLink::junction;
    } else if (runningUnderWine()) {
      runUnixProgram(L"Z:\\bin\\ln", L"ln -s " + widen(unixPath(target)) + L" " + widen(unixPath(link)));
      if (waitForAttributes(link, [](DWORD a) { return a != INVALID_FILE_ATTRIBUTES; })) kind = DirectoryLink::unixSymlink;
    }
  }
  ~LinkGuard() {
    if (kind != DirectoryLink::unixSymlink) return;
    runUnixProgram(L"Z:\\bin\\rm", L"rm -f " + widen(unixPath(link)));
    waitForAttributes(link, [](DWORD a) { return a == INVALID_FILE_ATTRIBUTES; });
  }
  LinkGuard(const LinkGuard&) = delete;
  LinkGuard& operator=(const LinkGuard&) = delete;
};

}  // namespace

// While the application runs, a link to a directory outside the tree appears inside it. The cleanup
// removes the link and never what it points to. Under Wine the link is a Unix symbolic link: Wine
// shows it as a reparse point with no tag and can only remove it by removing its target, so there the
// link (and the directories holding it) stays and everything else goes but the tree's in-use mark,
// which is made again for what is left, so that a later start's sweep knows the tree.
TEST(Cleanup, LinkToADirectoryOutsideIsRemovedWithoutItsTarget) {
  ScratchTemp outside(L"link-target");
  ASSERT_TRUE(writeWholeFile(outside.path() + L"\\keep.txt", {'k', 'e', 'e', 'p'}));
  ScratchTemp scratch(L"link");
  NamedEvent ready(L"link-ready"), go(L"link-go");
  std::unique_ptr<LinkGuard> guard;
  {
    BackgroundRun run(L"child_probe_tree.exe", {L"--signal", ready.name, L"--wait", go.name}, scratch);
    if (WaitForSingleObject(ready.handle, 60000) == WAIT_OBJECT_0 && scratch.entries().size() == 1) {
      guard = std::make_unique<LinkGuard>(scratch.path() + L"\\" + scratch.entries()[0] + L"\\data\\outside",
                                          outside.path());
    }
    SetEvent(go.handle);
    ProcessResult& r = run.finish();
    EXPECT_EQ(r.exitCode, 0u) << r.err;
  }
  ASSERT_NE(guard, nullptr) << "the application never ran";
  ASSERT_NE(guard->kind, DirectoryLink::none) << "no kind of directory link could be made";

  EXPECT_EQ(readWholeFile(outside.path() + L"\\keep.txt"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}))
      << "the link's target was touched";
  if (guard->kind == DirectoryLink::junction) {
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  } else {
    ASSERT_EQ(scratch.entries().size(), 1u) << scratch.listing();
    std::wstring target = scratch.path() + L"\\" + scratch.entries()[0];
    EXPECT_EQ(listDirectory(target), (std::vector<std::wstring>{L".korval-onefile-in-use", L"data\\"}));
    EXPECT_EQ(listDirectory(target + L"\\data"), std::vector<std::wstring>{L"outside\\"});
  }
  guard.reset();
}
