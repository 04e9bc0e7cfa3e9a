// Many copies of one launcher started at once: each unpacks into a directory of its own, hands back
// its own exit status, and removes its directory; none touches another's.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <thread>
#include <vector>

#include "probe_report.h"
#include "process_runner.h"
#include "reliability_support.h"

TEST(ConcurrentRuns, SixteenCopiesAtOnceKeepApartAndLeaveNothing) {
  constexpr int copies = 16;
  ScratchTemp scratch;
  auto before = scratch.snapshot();
  std::wstring launcher = programBeside(L"probe_launcher.exe");

  std::vector<ProcessResult> results(copies);
  std::vector<DWORD> statuses(copies);
  std::vector<std::thread> threads;
  for (int i = 0; i < copies; ++i) {
    // Statuses that need all 32 bits, distinct per copy, so that a status handed to the wrong parent
    // or cut to 8 bits shows.
    statuses[i] = 0x5EED0000u + 0x101u * static_cast<DWORD>(i);
    wchar_t status[16];
    swprintf(status, 16, L"0x%08X", statuses[i]);
    // Each child sleeps, so that all sixteen unpack, run and clean up over one another.
    ProcessRun run = scratch.run(launcher, joinCommandLine({launcher, L"--sleep", L"1500", L"--exit", status}));
    threads.emplace_back([&results, i, run] { results[i] = runProcess(run); });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> directories;
  for (int i = 0; i < copies; ++i) {
    const ProcessResult& r = results[i];
    ASSERT_TRUE(r.started) << "copy " << i << ": " << r.startError;
    EXPECT_FALSE(r.timedOut) << "copy " << i;
    EXPECT_EQ(r.exitCode, statuses[i]) << "copy " << i << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << "copy " << i;
    std::string library = ProbeReport(r.out)["library"];
    std::string directory = library.substr(0, library.find_last_of('\\'));
    std::string expected = narrow(scratch.path()) + "\\onefile_" + std::to_string(r.processId) + "_";
    EXPECT_EQ(directory.compare(0, expected.size(), expected), 0)
        << "copy " << i << " ran from " << directory << ", not from a directory of its own parent";
    EXPECT_TRUE(directories.insert(directory).second) << "two copies ran from " << directory;
  }
  EXPECT_EQ(directories.size(), static_cast<size_t>(copies));
  EXPECT_EQ(newEntries(before, scratch.snapshot()), std::vector<std::wstring>{});
}
