// Who is a child, across real processes: a second copy started by a live parent of the same file,
// through another form of its path, takes the child role and finds the parent's target directory;
// a copy that names a live process of another file takes the parent role and a directory of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <string>

#include "base/process_state.h"
#include "bootstrap/run_sequence.h"
#include "probe_report.h"
#include "scenario.h"

namespace {
const wchar_t* const startCopyOption = L"--start-copy-by-short-path";
}

// The launcher's start as far as the target directory, reported as key=value lines. With the option,
// a parent then starts its own file again through the file's short path and passes its lines on.
SCENARIO(start) {
  bool child = isStartedByParent();
  if (!child) resetParentEnvironment();
  static wchar_t targetDirectory[pathCapacity];
  computeTargetDirectory(targetDirectory);
  wchar_t module[4096];
  GetModuleFileNameW(nullptr, module, 4096);
  printf("role=%s\npid=%lu\nargv0=%s\nmodule=%s\ntarget=%s\n", child ? "child" : "parent", GetCurrentProcessId(),
         narrow(__wargv[0]).c_str(), narrow(module).c_str(), narrow(targetDirectory).c_str());
  if (child || __argc < 2 || wcscmp(__wargv[1], startCopyOption) != 0) return 0;

  wchar_t shortPath[4096];
  DWORD n = GetShortPathNameW(module, shortPath, 4096);
  if (n == 0 || n >= 4096) return 20;
  ProcessRun run;
  run.application = shortPath;
  run.commandLine = quoteArgument(shortPath);
  run.setVariables = {{L"KORVAL_TEST_SCENARIO", L"start"}};
  ProcessResult copy = runProcess(run);
  printf("%s%s", copy.out.c_str(), copy.err.c_str());
  return copy.started ? static_cast<int>(copy.exitCode) : 21;
}

namespace {

std::string temporaryDirectory() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring text = temp;
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return narrow(text);
}

// <TEMP>\onefile_<pid>_<six digits>_<eleven URL-safe Base64 characters>; gives the random part.
std::string expectFreshTarget(const std::string& target, const std::string& pid) {
  std::string prefix = temporaryDirectory() + "\\onefile_" + pid + "_";
  EXPECT_EQ(target.substr(0, prefix.size()), prefix);
  std::string rest = target.size() > prefix.size() ? target.substr(prefix.size()) : "";
  EXPECT_EQ(rest.size(), 6u + 1u + 11u) << target;
  if (rest.size() != 18) return "";
  EXPECT_EQ(rest.find_first_not_of("0123456789"), 6u) << target;
  EXPECT_EQ(rest[6], '_') << target;
  std::string random = rest.substr(7);
  EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << target;
  return random;
}

// This test program copied under %TEMP% into a directory whose long name has blanks, so that the
// short form of its path differs from the long one.
class CopyInLongDirectory : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    directory_ = std::wstring(temp) + L"korval e2e " + std::to_wstring(GetCurrentProcessId()) + L" Long Directory Name";
    ASSERT_TRUE(CreateDirectoryW(directory_.c_str(), nullptr));
    program_ = directory_ + L"\\Role Probe.exe";
    ASSERT_TRUE(CopyFileW(ownProgramPath().c_str(), program_.c_str(), FALSE));
  }
  void TearDown() override {
    DeleteFileW(program_.c_str());
    RemoveDirectoryW(directory_.c_str());
  }

  ProcessResult startCopy(ProcessRun run, bool startSecondCopy) {
    run.application = program_;
    run.commandLine = quoteArgument(program_) + (startSecondCopy ? std::wstring(L" ") + startCopyOption : L"");
    run.setVariables.emplace_back(L"KORVAL_TEST_SCENARIO", L"start");
    return runProcess(run);
  }

  std::wstring directory_;
  std::wstring program_;
};

}  // namespace

TEST_F(CopyInLongDirectory, SecondCopyStartedThroughTheShortPathIsTheChildWithTheParentsDirectory) {
  ProcessRun run;
  // Left over from whoever started the parent: the parent must not take them over.
  run.setVariables = {{L"KORVAL_ONEFILE_PARENT", L"4242"},
                      {L"KORVAL_ONEFILE_TIME_US", L"000123"},
                      {L"KORVAL_ONEFILE_RANDOM", L"IQHFT9HQGrI"}};
  ProcessResult r = startCopy(run, true);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  // One report per process, each beginning at its "role=" line. The copy's lines pass through the
  // parent's text-mode output once more and so end in "\r\r\n".
  std::vector<ProbeReport> both = ProbeReport::split(r.out, "role");
  ASSERT_EQ(both.size(), 2u) << r.out;
  const ProbeReport& parent = both[0];
  const ProbeReport& child = both[1];

  EXPECT_EQ(parent["role"], "parent");
  EXPECT_EQ(parent["module"], narrow(program_));
  std::string random = expectFreshTarget(parent["target"], parent["pid"]);
  EXPECT_NE(random, "IQHFT9HQGrI");

  EXPECT_EQ(child["role"], "child") << r.out;
  EXPECT_NE(child["pid"], parent["pid"]);
  // The copy was started by another name for the same file. (API oddity: Wine reports the module
  // path in its long form whatever form started it, so only argument 0 shows the difference.)
  EXPECT_NE(child["argv0"], parent["argv0"]);
  EXPECT_LT(child["argv0"].size(), parent["argv0"].size());
  EXPECT_EQ(child["target"], parent["target"]);
}

TEST_F(CopyInLongDirectory, CopyNamingALiveProcessOfAnotherFileIsAParentWithAFreshDirectory) {
  // This test program is alive and runs from another file than the copy, however alike the two are.
  std::string self = std::to_string(GetCurrentProcessId());
  ProcessRun run;
  run.setVariables = {{L"KORVAL_ONEFILE_PARENT", widen(self)},
                      {L"KORVAL_ONEFILE_TIME_US", L"000123"},
                      {L"KORVAL_ONEFILE_RANDOM", L"IQHFT9HQGrI"}};
  ProcessResult r = startCopy(run, false);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<ProbeReport> one = ProbeReport::split(r.out, "role");
  ASSERT_EQ(one.size(), 1u) << r.out;
  EXPECT_EQ(one[0]["role"], "parent");
  EXPECT_NE(one[0]["pid"], self);
  EXPECT_NE(one[0]["target"], temporaryDirectory() + "\\onefile_" + self + "_000123_IQHFT9HQGrI");
  EXPECT_NE(expectFreshTarget(one[0]["target"], one[0]["pid"]), "IQHFT9HQGrI");
}
