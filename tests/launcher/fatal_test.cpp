// Fatal error reporting as a user sees it: the stream, the single line end, the exit status. The
// C runtime writes its standard streams in text mode, so a line end arrives as CR LF.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/fatal.h"
#include "scenario.h"

SCENARIO(failWithMessage) {
  failWithMessage("Error, couldn't find attached data header.");
}
SCENARIO(failWithSystemError_fileNotFound) {
  failWithSystemError("Error, load DLL.", ERROR_FILE_NOT_FOUND);
}
SCENARIO(failWithSystemError_highBit) {
  failWithSystemError("Error, load DLL.", 0xC0000005);
}
SCENARIO(failTemplateExpansion) {
  failTemplateExpansion(L"{TEMP}\\onefile_{NOPE}");
}

TEST(FailWithMessage, PrintsOneLineOnStandardOutputAndExitsWith2) {
  ProcessResult r = runScenario("failWithMessage");
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.out, "Error, couldn't find attached data header.\r\n");
  EXPECT_EQ(r.err, "");
}

TEST(FailWithSystemError, PrintsTheTrimmedSystemTextOnStandardError) {
  ProcessResult r = runScenario("failWithSystemError_fileNotFound");
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.out, "");
  // The wording is the system's (and differs under Wine); the shape is ours: no CR or LF before the
  // closing parenthesis, exactly one line end after it.
  ASSERT_EQ(r.err.rfind("Error, load DLL. ([Error 2] ", 0), 0u) << r.err;
  ASSERT_GE(r.err.size(), 3u);
  EXPECT_EQ(r.err.substr(r.err.size() - 3), ")\r\n");
  EXPECT_EQ(r.err.find('\r'), r.err.size() - 2);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  EXPECT_GT(r.err.size(), std::string("Error, load DLL. ([Error 2] )\r\n").size()) << "system text missing";
}

TEST(FailWithSystemError, PrintsCodesWithTheHighBitAsNegativeNumbers) {
  ProcessResult r = runScenario("failWithSystemError_highBit");
  EXPECT_EQ(r.exitCode, 2u);
  // 0xC0000005 has no system text under Wine: the text is then empty, never garbage.
  ASSERT_EQ(r.err.rfind("Error, load DLL. ([Error -1073741819] ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 3), ")\r\n");
}

TEST(FailTemplateExpansion, PrintsTheTemplateAndAborts) {
  ProcessResult r = runScenario("failTemplateExpansion");
  EXPECT_EQ(r.exitCode, abortExitStatus);
  EXPECT_EQ(r.err.rfind("Error, couldn't runtime expand spec '{TEMP}\\onefile_{NOPE}'.\r\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}
