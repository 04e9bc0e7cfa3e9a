// Real launchers carrying damaged or unusual payload blocks, run as a user runs them: what they print,
// their exit status, and what they leave in the temporary folder. Each is a launcher that pack wrote,
// its block then changed in place (CMakeLists.txt).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "payload_test_support.h"
#include "probe_report.h"
#include "process_runner.h"

using namespace payload_test;

namespace {

// A launcher of this area that does not start is a failure of its own; the test goes on with the next.
ProcessResult runIn(const ScratchTemp& temp, const wchar_t* name, const std::vector<std::wstring>& arguments = {}) {
  ProcessResult r = runLauncher(name, arguments, temp);
  EXPECT_TRUE(r.started) << narrow(name) << " error " << r.startError;
  return r;
}

const std::string headerMessage = "Error, couldn't find attached data header.\r\n";
const std::string decodeMessage = "Error, couldn't decode attached data.\r\n";

}  // namespace

TEST(PayloadDamagedBlock, HeaderWithOneWrongByteEndsBeforeAnythingIsCreated) {
  for (const wchar_t* name : {L"payload_header_0.exe", L"payload_header_1.exe", L"payload_header_2.exe"}) {
    SCOPED_TRACE(narrow(name));
    ScratchTemp temp;
    ProcessResult r = runIn(temp, name);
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
    ScratchTemp temp;
    ProcessResult r = runIn(temp, name);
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
    ScratchTemp temp;
    ProcessResult r = runIn(temp, c.launcher, {L"--exit", L"5"});
    EXPECT_EQ(r.exitCode, 5u) << r.out << r.err;
    EXPECT_NE(r.out.find(argumentLine(1, L"--exit")), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(temp.entries().empty()) << "the parent removes its directory";
  }
}

TEST(PayloadUnusualBlock, ChildOfAStreamWithoutRecordsFindsNoEntryLibrary) {
  // The parent unpacks nothing and starts its child, whose entry library (the one that pack named) is
  // not in the tree: the load's message reaches the parent's standard error, and the child's status
  // is the parent's.
  ScratchTemp temp;
  ProcessResult r = runIn(temp, L"payload_empty.exe");
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error, load DLL. ([Error 126] ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\\probe.dll'"), std::string::npos) << r.err;
  EXPECT_TRUE(temp.entries().empty());
}
