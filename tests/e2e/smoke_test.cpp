// The launcher from end to end, in its plainest use: arguments in, exit status out, nothing left.
#include <gtest/gtest.h>
#include <windows.h>

#include "probe_report.h"
#include "process_runner.h"

TEST(Smoke, ArgumentsArriveAndTheExitStatusComesBack) {
  std::wstring launcher = programBeside(L"probe_launcher.exe");
  ProcessRun run;
  run.commandLine = joinCommandLine({launcher, L"plain", L"with blank", L"--exit", L"7"});
  ProcessResult r = runProcess(run);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 7u) << r.out << r.err;
  EXPECT_NE(r.out.find(argumentLine(1, L"plain") + argumentLine(2, L"with blank")), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  ProbeReport report(r.out);
  ASSERT_TRUE(report.has("library")) << r.out;
  std::string library = report["library"];
  std::wstring directory = widen(library.substr(0, library.find_last_of('\\')));
  EXPECT_EQ(GetFileAttributesW(directory.c_str()), INVALID_FILE_ATTRIBUTES) << library << " was left behind";
}
