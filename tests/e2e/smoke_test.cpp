// The launcher from end to end, in its plainest use: arguments in, exit status out, nothing left.
#include <gtest/gtest.h>
#include <windows.h>

#include "process_runner.h"

TEST(Smoke, ArgumentsArriveAndTheExitStatusComesBack) {
  std::wstring launcher = programBeside(L"probe_launcher.exe");
  ProcessRun run;
  run.commandLine = joinCommandLine({launcher, L"plain", L"with blank", L"--exit", L"7"});
  ProcessResult r = runProcess(run);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 7u) << r.out << r.err;
  EXPECT_NE(r.out.find("arg[1]=<plain>\r\narg[2]=<with blank>\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  std::string marker = "library=";
  size_t at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string library = r.out.substr(at + marker.size(), r.out.find('\r', at) - at - marker.size());
  std::wstring directory = widen(library.substr(0, library.find_last_of('\\')));
  EXPECT_EQ(GetFileAttributesW(directory.c_str()), INVALID_FILE_ATTRIBUTES) << library << " was left behind";
}
