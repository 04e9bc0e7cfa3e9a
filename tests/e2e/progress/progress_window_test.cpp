// The progress window of a GUI launcher, seen from outside as a person sees it: a visible top-level
// window of the launcher's parent process while a large tree is unpacked, whose title names the
// product and a percentage that grows, gone before the application runs; none where it does not
// belong; and closing it ends the start with nothing left. Runs in a prefix with Wine's null display
// driver (run_with_windows.sh), where windows exist and can be enumerated from this process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "probe_report.h"
#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"
#include "visible_windows.h"

namespace {

// How the launcher ends when the person closes its window before the application ran
// (STATUS_CONTROL_C_EXIT, as for a start cancelled with Ctrl-C).
constexpr DWORD closedStatus = 0xC000013A;

const std::wstring titlePrefix = L"Progress Probe - unpacking ";

struct Watched {
  DWORD status = 0;
  bool ended = false;
  std::vector<std::wstring> titles;  // the visible windows' titles, each change once
  bool wasForeground = false;        // the first visible window was the foreground window
  std::string report;                // the probe's report; empty when the application never ran
  bool held = false;                 // the unpack was seen and held
};

std::string describe(const Watched& watched) {
  std::string text = "titles:";
  for (const std::wstring& title : watched.titles) text += " [" + narrow(title) + "]";
  return text + "\nreport:\n" + watched.report;
}

// Whether a tree is being written below temp: a per-run tree (onefile_...) or a persistent launcher's
// staging directory (....staging) that holds the application's data folder already. A persistent tree
// that is there already (a repair's damaged one) does not count.
bool unpackBegun(const std::wstring& temp, int depth = 0) {
  bool begun = false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((temp + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    std::wstring path = temp + L"\\" + name;
    bool tree = name.rfind(L"onefile_", 0) == 0 ||
                (name.size() > 8 && name.compare(name.size() - 8, 8, L".staging") == 0);
    if (tree) {
      begun = GetFileAttributesW((path + L"\\data").c_str()) != INVALID_FILE_ATTRIBUTES;
    } else if (depth < 2) {
      begun = unpackBegun(path, depth + 1);
    }
  } while (!begun && FindNextFileW(search, &found));
  FindClose(search);
  return begun;
}

// Starts launcher as run says, with the probe's report written to a file, and looks at the launcher's
// visible windows every few milliseconds until it ends. closeWindow: close the first one seen, as its
// close box does.
//
// The gigabyte of zeros is written within about a second on a quiet machine, too close to the window's
// delay for a test to rely on. So once the tree is being written, the launcher's main thread, which
// decodes the payload and hands the pieces to the writers, is held (suspended) as a slow machine would
// hold it, until a window is seen or for two seconds, well past the delay; the window's thread runs on
// meanwhile. Then the unpack goes on, and a window seen shows its percentage grow.
Watched runWatched(const ScratchTemp& scratch, const wchar_t* launcherName, std::vector<std::wstring> probeArguments,
                   ProcessRun run = {}, bool closeWindow = false) {
  std::wstring launcher = programBeside(launcherName);
  std::wstring reportPath = scratch.exe() + L"\\report.txt";
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  DeleteFileW(reportPath.c_str());
  std::vector<std::wstring> arguments = {launcher, L"--output", reportPath};
  arguments.insert(arguments.end(), probeArguments.begin(), probeArguments.end());
  ProcessRun prepared = scratch.run(launcher, joinCommandLine(arguments));

  Watched watched;
  // Started here rather than by startProcess, which does not keep the main thread's handle.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = run.startupFlags;
  startup.wShowWindow = run.showWindow;
  PROCESS_INFORMATION started{};
  DWORD startError = 0;
  if (!createProcessRetried(prepared, FALSE, 0, &startup, &started, &startError)) {
    ADD_FAILURE() << "cannot start " << narrow(launcher) << ": " << startError;
    return watched;
  }
  enum class Hold { waiting, holding, done } hold = Hold::waiting;
  ULONGLONG heldSince = 0;
  auto release = [&] {
    if (hold == Hold::holding) ResumeThread(started.hThread);
    hold = Hold::done;
  };
  bool first = true;
  for (int i = 0; i < 12000; ++i) {
    bool ended = WaitForSingleObject(started.hProcess, 10) == WAIT_OBJECT_0;
    if (hold == Hold::waiting && !ended && unpackBegun(scratch.path())) {
      hold = SuspendThread(started.hThread) != static_cast<DWORD>(-1) ? Hold::holding : Hold::done;
      heldSince = GetTickCount64();
    }
    HWND window = findVisibleWindows(started.dwProcessId).first;
    if (window != nullptr) {
      wchar_t title[512] = L"";
      GetWindowTextW(window, title, 512);
      if (watched.titles.empty() || watched.titles.back() != title) watched.titles.push_back(title);
      if (first) {
        first = false;
        watched.wasForeground = GetForegroundWindow() == window;
        if (closeWindow) PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        release();
      }
    }
    if (hold == Hold::holding && GetTickCount64() - heldSince > 2000) release();
    if (ended) {
      watched.ended = true;
      break;
    }
  }
  release();
  if (!watched.ended) {
    TerminateProcess(started.hProcess, 99);
    WaitForSingleObject(started.hProcess, 5000);
  }
  watched.held = heldSince != 0;
  GetExitCodeProcess(started.hProcess, &watched.status);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  if (GetFileAttributesW(reportPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::vector<uint8_t> bytes = readWholeFile(reportPath);
    watched.report.assign(bytes.begin(), bytes.end());
  }
  return watched;
}

// The percentages of titles of the form "Progress Probe - unpacking N%"; -1 for a title of another form.
std::vector<int> percentages(const std::vector<std::wstring>& titles) {
  std::vector<int> values;
  for (const std::wstring& title : titles) {
    bool wellFormed = title.rfind(titlePrefix, 0) == 0 && title.size() > titlePrefix.size() + 1 && title.back() == L'%';
    values.push_back(wellFormed ? _wtoi(title.c_str() + titlePrefix.size()) : -1);
  }
  return values;
}


// The window of a start that unpacks a large tree: the product and a growing percentage in its title,
// no focus taken, and gone before the application runs.
void expectProgressShown(const Watched& watched) {
  ASSERT_TRUE(watched.ended);
  EXPECT_TRUE(watched.held) << "the unpack was never seen";
  EXPECT_EQ(watched.status, 0u) << describe(watched);
  ASSERT_FALSE(watched.titles.empty()) << "no progress window was seen";
  std::vector<int> values = percentages(watched.titles);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_GE(values[i], 0) << describe(watched);
    EXPECT_LE(values[i], 100) << describe(watched);
    if (i > 0) {
      EXPECT_GE(values[i], values[i - 1]) << describe(watched);
    }
  }
  EXPECT_GT(values.back(), values.front()) << "the percentage did not grow; " << describe(watched);
  EXPECT_FALSE(watched.wasForeground) << "the window took the focus";
  EXPECT_EQ(ProbeReport(watched.report)["parent-visible-windows"], "0") << describe(watched);
}

TEST(ProgressWindow, LargeTreeShowsItsProgressUntilTheTreeIsComplete) {
  ScratchTemp scratch(L"progress-shown");
  Watched watched = runWatched(scratch, L"progress_large.exe", {L"--parent-visible-windows"});
  expectProgressShown(watched);
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// Never where it does not belong: each of these runs a launcher to its end and sees no visible window
// of its parent at any time.
TEST(ProgressWindow, NeverShownWhereItDoesNotBelong) {
  struct Case {
    const char* what;
    const wchar_t* launcher;
    DWORD startupFlags;
    WORD showWindow;
  };
  const Case cases[] = {
      {"the small application", L"progress_small.exe", 0, 0},
      {"a console launcher", L"progress_large_console.exe", 0, 0},
      {"a launcher started hidden", L"progress_large.exe", STARTF_USESHOWWINDOW, SW_HIDE},
      {"a launcher started minimised", L"progress_large.exe", STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE},
      {"a launcher packed with --no-progress", L"progress_large_quiet.exe", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp scratch(L"progress-never");
    ProcessRun run;
    run.startupFlags = c.startupFlags;
    run.showWindow = c.showWindow;
    Watched watched = runWatched(scratch, c.launcher, {}, run);
    ASSERT_TRUE(watched.ended);
    EXPECT_EQ(watched.status, 0u) << describe(watched);
    EXPECT_TRUE(watched.titles.empty()) << describe(watched);
    // The large tree's start is held past the delay: a window would have had its time.
    EXPECT_EQ(watched.held, c.launcher != std::wstring(L"progress_small.exe")) << describe(watched);
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

// A persistent launcher shows it when it unpacks: on its first start and when it repairs its tree;
// a warm start, which unpacks nothing, never.
TEST(ProgressWindow, PersistentTreeShowsItOnItsFirstStartAndRepairOnly) {
  ScratchTemp scratch(L"progress-persistent");
  Watched firstStart = runWatched(scratch, L"progress_large_persistent.exe", {L"--parent-visible-windows"});
  {
    SCOPED_TRACE("first start");
    expectProgressShown(firstStart);
  }
  std::string library = ProbeReport(firstStart.report)["library"];
  ASSERT_FALSE(library.empty()) << describe(firstStart);
  std::wstring tree = widen(library.substr(0, library.rfind('\\')));

  Watched warm = runWatched(scratch, L"progress_large_persistent.exe", {});
  EXPECT_EQ(warm.status, 0u) << describe(warm);
  EXPECT_TRUE(warm.titles.empty()) << "a warm start showed a window; " << describe(warm);

  ASSERT_TRUE(DeleteFileW((tree + L"\\data\\part7.bin").c_str()));
  Watched repair = runWatched(scratch, L"progress_large_persistent.exe", {L"--parent-visible-windows"});
  SCOPED_TRACE("repair");
  expectProgressShown(repair);
}

// The window's close box (or Alt+F4) while the tree is written: the start ends through the run's one
// ending, with the documented status, no application, and nothing of the tree left.
TEST(ProgressWindow, ClosingTheWindowEndsTheStartAndLeavesNothing) {
  struct Case {
    const char* what;
    const wchar_t* launcher;
  };
  const Case cases[] = {
      {"per-run tree", L"progress_large.exe"},
      {"persistent tree, first start", L"progress_large_persistent.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp scratch(L"progress-close");
    Watched watched = runWatched(scratch, c.launcher, {}, {}, true);
    ASSERT_TRUE(watched.ended);
    ASSERT_FALSE(watched.titles.empty());
    EXPECT_EQ(watched.status, closedStatus) << describe(watched);
    EXPECT_TRUE(watched.report.empty()) << "the application ran; " << describe(watched);
    // No tree and no staging directory; a persistent tree's folder may keep its lock file.
    for (const auto& [path, size] : scratch.snapshot()) {
      bool directoryInTemp = path.rfind(L"temp\\", 0) == 0 && path.back() == L'\\' &&
                             path != L"temp\\" && path != L"temp\\progress\\";
      EXPECT_FALSE(directoryInTemp) << narrow(path) << " is left";
    }
  }
}

}  // namespace
