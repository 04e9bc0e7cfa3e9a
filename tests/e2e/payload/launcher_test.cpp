// Real launchers carrying damaged or unusual payload blocks, run as a user runs them: what they print,
// their exit status, and what they leave in the temporary folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "payload_test_support.h"
#include "process_runner.h"

using namespace payload_test;

namespace {

ProcessResult runLauncher(const wchar_t* name, const PrivateTemp& temp, std::vector<std::wstring> arguments = {}) {
  std::vector<std::wstring> line{programBeside(name)};
  line.insert(line.end(), arguments.begin(), arguments.end());
  ProcessRun run;
  run.commandLine = joinCommandLine(line);
  temp.applyTo(run);
  ProcessResult r = runProcess(run);
  EXPECT_TRUE(r.started) << narrow(name) << " error " << r.startError;
  return r;
}

const std::string headerMessage = "Error, couldn't find attached data header.\r\n";
const std::string decodeMessage = "Error, couldn't decode attached data.\r\n";

}  // namespace

TEST(PayloadDamagedBlock, HeaderWithOneWrongByteEndsBeforeAnythingIsCreated) {
  for (const wchar_t* name : {L"payload_header_0.exe", L"payload_header_1.exe", L"payload_header_2.exe"}) {
    SCOPED_TRACE(narrow(name));
    PrivateTemp temp;
    ProcessResult r = runLauncher(name, temp);
    EXPECT_EQ(r.exitCode, 2u);
    EXPECT_EQ(r.out, headerMessage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(temp.entries().empty()) << narrow(temp.entries().front());
  }
}

// Bytes after the end marker inside the frame were once never read; the parent now reads the frame to
// its end before anything runs, and content there is damage like any other.
TEST(PayloadDamagedBlock, DamagedOrTruncatedFrameEndsInTheDecodeMessage) {
  for (const wchar_t* name : {L"payload_frame_magic.exe", L"payload_frame_window.exe", L"payload_frame_reserved.exe",
                              L"payload_frame_truncated.exe", L"payload_after_end.exe"}) {
    SCOPED_TRACE(narrow(name));
    PrivateTemp temp;
    ProcessResult r = runLauncher(name, temp);
    EXPECT_EQ(r.exitCode, 2u);
    EXPECT_EQ(r.out, decodeMessage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(temp.entries().empty()) << "a failed start removes what it unpacked";
  }
}

TEST(PayloadUnusualBlock, RunsLikeAGoodOne) {
  struct Case {
    const wchar_t* launcher;
    const char* what;
  } cases[] = {
      {L"payload_trailer.exe", "a wrong trailer value is never read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateTemp temp;
    ProcessResult r = runLauncher(c.launcher, temp, {L"--exit", L"5"});
    EXPECT_EQ(r.exitCode, 5u) << r.out << r.err;
    EXPECT_NE(r.out.find("arg[1]=<--exit>\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(temp.entries().empty()) << "the parent removes its directory";
  }
}

TEST(PayloadUnusualBlock, ChildOfAStreamWithoutRecordsFails) {
  // The parent unpacks nothing and starts its child, which has no entry library to run: the child's
  // message reaches the parent's standard output, and its status is the parent's.
  PrivateTemp temp;
  ProcessResult r = runLauncher(L"payload_empty.exe", temp);
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.out, decodeMessage);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(temp.entries().empty());
}
