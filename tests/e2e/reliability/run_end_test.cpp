// How a run ends on its rare paths: an instance that the application starts again outlives the run
// that made its tree; Ctrl-C while the tree is still being written; and the run's random name, which
// anyone who can write the temporary folder must not be able to guess. (A parent killed while it
// starts its child: killed_start_test.cpp.)
#include <gtest/gtest.h>
#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "ctrl_c.h"
#include "named_event.h"
#include "probe_report.h"
#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"

namespace {

std::string fileText(const std::wstring& path) {
  std::vector<uint8_t> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The application starts its own launcher again (a worker, a second window, a restart) and ends
// before that instance does. The instance takes the child role and runs from the first run's tree;
// the first run's parent must leave that tree whole while the instance runs, and both statuses come
// back exactly.
TEST(RunEnd, InstanceStartedByTheApplicationKeepsItsTreeAfterTheFirstRunEnds) {
  ScratchTemp scratch(L"again");
  NamedEvent go(L"again-go");
  // The probe in a subdirectory beside a few data files: files that no process has mapped.
  std::wstring launcher = programBeside(L"child_probe_tree.exe");
  std::wstring firstReport = scratch.exe() + L"\\first.txt";
  std::wstring secondReport = scratch.exe() + L"\\second.txt";
  CreateDirectoryW(scratch.exe().c_str(), nullptr);
  ProcessRun run = scratch.run(launcher, joinCommandLine({launcher, L"--output", firstReport, L"--exit", L"0x5EED0005",
                                                          L"--start-again", L"--output", secondReport, L"--wait",
                                                          go.name, L"--exit", L"0x5EED0007"}));
  StartedProcess first = startProcess(run);
  ASSERT_NE(first.process, nullptr) << first.startError;
  ASSERT_EQ(WaitForSingleObject(first.process, 60000), WAIT_OBJECT_0);
  DWORD firstStatus = 0;
  GetExitCodeProcess(first.process, &firstStatus);
  CloseHandle(first.process);
  EXPECT_EQ(firstStatus, 0x5EED0005u) << fileText(firstReport);

  ProbeReport firstRun(fileText(firstReport));
  DWORD againId = static_cast<DWORD>(strtoul(firstRun["again-pid"].c_str(), nullptr, 10));
  ASSERT_NE(againId, 0u) << fileText(firstReport);
  HANDLE again = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, againId);
  ASSERT_NE(again, nullptr) << "the instance ended before it was let go";
  // The first run is over; the instance still runs from the tree (app\probe.dll) and needs all of it.
  std::wstring library = widen(firstRun["library"]);
  std::wstring tree = library.substr(0, library.rfind(L"\\app\\probe.dll"));
  for (const wchar_t* file : {L"\\a.txt", L"\\data\\held.txt", L"\\z\\last.txt"}) {
    EXPECT_NE(GetFileAttributesW((tree + file).c_str()), INVALID_FILE_ATTRIBUTES)
        << narrow(tree + file) << " is gone while an instance runs from the tree";
  }
  SetEvent(go.handle);
  ASSERT_EQ(WaitForSingleObject(again, 60000), WAIT_OBJECT_0);
  DWORD againStatus = 0;
  GetExitCodeProcess(again, &againStatus);
  CloseHandle(again);
  EXPECT_EQ(againStatus, 0x5EED0007u) << fileText(secondReport);
  EXPECT_EQ(ProbeReport(fileText(secondReport))["library"], firstRun["library"]) << "the instance ran from a tree of its own";
}

// Ctrl-C while a large tree is being written, in a GUI and in a console launcher: the start ends
// there. The writers stop before anything is removed, so nothing is left and no writer reports a
// file it could not write; the application never runs, and the launcher ends as the system ends a
// program on Ctrl-C. (In a console launcher Ctrl-C is the application's only once the application
// runs.)
TEST(RunEnd, CtrlCWhileTheTreeIsWrittenLeavesNothing) {
  for (const wchar_t* launcher : {L"reliability_large_launcher.exe", L"reliability_large_console_launcher.exe"}) {
    // The directory just made, and the tree with 1 and 16 of its 64 large files written.
    for (const wchar_t* file : {L"", L"data\\part1.bin", L"data\\part16.bin"}) {
      SCOPED_TRACE(narrow(launcher) + ", at '" + narrow(file) + "'");
      ScratchTemp scratch(L"ctrl-c-unpacking");
      CtrlCOutcome outcome = pressCtrlCWhileUnpacking(launcher, scratch, file, {});
      ASSERT_GE(outcome.elapsed, 0) << outcome.out;
      EXPECT_FALSE(outcome.hung) << outcome.out;
      EXPECT_EQ(outcome.out.find("Error,"), std::string::npos) << outcome.out;
      EXPECT_EQ(outcome.status, endedByCtrlC) << outcome.out;
      EXPECT_EQ(outcome.out.find("argc="), std::string::npos) << "the application ran";
      EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
    }
  }
}

bool longRun() {
  wchar_t value[8];
  DWORD n = GetEnvironmentVariableW(L"KORVAL_LONG_TESTS", value, 8);
  return n == 1 && value[0] == L'1';
}

// Ctrl-C in the first moments of a console launcher, while it may be loading the system library of
// its template's {RANDOM}: whatever the moment, the launcher ends (the start, or the application
// that has started by then) and leaves nothing.
//
// Wine fault, met only by the long run's later moments: a Ctrl-C that reaches the child while Wine
// still sets its process up (before any of the child's code runs: from about 110 ms after the
// launcher's start on the 2-core machine) now and then leaves that child blocked for good in Wine's
// start-up, a Unix process that never becomes a Windows one, and the console launcher, whose Ctrl-C
// is then the application's, waits for it (about 1 in 100 such presses). The short run keeps
// to the moments of the launcher's own start, where its system library's load met the handler.
TEST(RunEnd, EarlyCtrlCNeverHangsAConsoleLauncher) {
  const int rounds = longRun() ? 2 : 1;
  const DWORD lastDelay = longRun() ? 240 : 105;
  for (int round = 0; round < rounds; ++round) {
    for (DWORD delay = 60; delay <= lastDelay; delay += 15) {
      SCOPED_TRACE(std::to_string(delay) + " ms after the start");
      ScratchTemp scratch(L"ctrl-c-early");
      CtrlCOutcome outcome = pressCtrlCAfterStart(L"reliability_console_launcher.exe", scratch, delay, {L"--sleep", L"3000"});
      ASSERT_FALSE(outcome.hung) << outcome.out;
      ASSERT_GE(outcome.elapsed, 0) << outcome.out;
      EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
    }
  }
}

// The 64 bits of a run's random name ({RANDOM}, URL-safe Base64 without padding).
uint64_t randomNameBits(const std::string& name) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t bits = 0;
  for (size_t i = 0; i < 10; ++i) bits = (bits << 6) | alphabet.find(name[i]);
  return (bits << 4) | (alphabet.find(name[10]) >> 2);
}

uint32_t xorshiftStep(uint32_t state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Whether eight bytes are the low bytes of eight steps of a 32-bit xorshift from some state: each
// output bit is a linear function of the state's 32 bits, so 64 equations in 32 unknowns over GF(2)
// are solved by elimination. Bytes from a real generator give a consistent system once in 2^32.
bool madeByXorshift(uint64_t bits) {
  uint32_t rows[64] = {};
  int right[64] = {};
  for (int j = 0; j < 32; ++j) {
    uint32_t state = 1u << j;
    for (int byte = 0; byte < 8; ++byte) {
      state = xorshiftStep(state);
      for (int bit = 0; bit < 8; ++bit) rows[byte * 8 + bit] |= ((state >> bit) & 1u) << j;
    }
  }
  for (int byte = 0; byte < 8; ++byte) {
    uint8_t value = static_cast<uint8_t>(bits >> (56 - 8 * byte));
    for (int bit = 0; bit < 8; ++bit) right[byte * 8 + bit] = (value >> bit) & 1;
  }
  int rank = 0;
  for (int column = 0; column < 32 && rank < 64; ++column) {
    int pivot = rank;
    while (pivot < 64 && ((rows[pivot] >> column) & 1u) == 0) ++pivot;
    if (pivot == 64) continue;
    std::swap(rows[pivot], rows[rank]);
    std::swap(right[pivot], right[rank]);
    for (int r = 0; r < 64; ++r) {
      if (r != rank && ((rows[r] >> column) & 1u) != 0) {
        rows[r] ^= rows[rank];
        right[r] ^= right[rank];
      }
    }
    ++rank;
  }
  for (int r = rank; r < 64; ++r) {
    if (rows[r] == 0 && right[r] != 0) return false;
  }
  return true;
}

// The check itself, on the example of a state of 1, and on the name of every run.
TEST(RunEnd, RandomNameIsNotTheOutputOfAThirtyTwoBitGenerator) {
  EXPECT_TRUE(madeByXorshift(randomNameBits("IQHFT9HQGrI")));
  EXPECT_FALSE(madeByXorshift(0x0123456789ABCDEFull));
  std::wstring launcher = programBeside(L"probe_launcher.exe");
  for (int i = 0; i < 3; ++i) {
    ScratchTemp scratch(L"random");
    ProcessResult r = runProcess(scratch.run(launcher, joinCommandLine({launcher})));
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    std::string name = ProbeReport(r.out)["env KORVAL_ONEFILE_RANDOM"];
    ASSERT_EQ(name.size(), 11u) << r.out;
    EXPECT_FALSE(madeByXorshift(randomNameBits(name))) << name;
  }
}

}  // namespace
