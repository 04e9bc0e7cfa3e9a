// Who may write the per-run directory: its user alone, as the running application sees it, and a
// directory of that name that is already there is never used, since whoever made it may write it.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher_run.h"
#include "probe_report.h"
#include "security_report.h"
#include "test_files.h"

namespace {

struct Started {
  DWORD exitCode = 0;
  DWORD processId = 0;
  std::string out;
  std::string err;
};

// Runs launcher in the sandbox as runLauncher does, but created suspended, so that prepare can act
// on the parent's process id (which its directory's name holds) before the launcher's first line.
Started runPrepared(const ScratchTemp& sandbox, const wchar_t* launcher, const std::function<void(DWORD)>& prepare) {
  std::wstring path = programBeside(launcher);
  std::wstring outPath = sandbox.exe() + L"\\out.txt";
  std::wstring errPath = sandbox.exe() + L"\\err.txt";
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = err;
  ProcessRun run;
  run.application = path;
  run.commandLine = quoteArgument(path);
  run.setVariables = {{L"TEMP", sandbox.path()}, {L"TMP", sandbox.path()}};
  run.currentDirectory = sandbox.work();
  PROCESS_INFORMATION process{};
  DWORD startError = 0;
  BOOL created = createProcessRetried(run, TRUE, CREATE_SUSPENDED, &startup, &process, &startError);
  CloseHandle(out);
  CloseHandle(err);
  Started result;
  EXPECT_TRUE(created) << startError;
  if (!created) return result;
  result.processId = process.dwProcessId;
  prepare(process.dwProcessId);
  ResumeThread(process.hThread);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  std::vector<uint8_t> outBytes = readWholeFile(outPath);
  std::vector<uint8_t> errBytes = readWholeFile(errPath);
  result.out.assign(outBytes.begin(), outBytes.end());
  result.err.assign(errBytes.begin(), errBytes.end());
  DeleteFileW(outPath.c_str());
  DeleteFileW(errPath.c_str());
  return result;
}

}  // namespace

// Read by the application from inside its running tree; and the application still writes there.
TEST(TreeSecurity, PerRunDirectoryIsTheUsersAlone) {
  ScratchTemp scratch(L"security");
  ProcessResult r = runLauncher(L"probe_launcher.exe", {L"--security", L"--write", L"made-by-app.txt"}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ProbeReport report(r.out);
  EXPECT_EQ(report["security.read"], "1");
  EXPECT_EQ(whyNotUsersAlone(report["security.protected"] == "1", report.all("security.entry"),
                             report["security.user"], true),
            "")
      << r.out;
  EXPECT_EQ(report["write made-by-app.txt"], "yes");
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}

// A launcher whose directory is named by the parent's process id alone, so that the test knows the
// name before the launcher runs. Whatever stands there, made by someone else, is not used and not
// removed: the start fails with the directory's message before anything runs.
TEST(TreeSecurity, DirectoryThatIsAlreadyThereIsNotUsed) {
  struct Case {
    const char* what;
    void (*make)(const std::wstring& directory);  // null: nothing there
    const wchar_t* kept;                            // what of it must be left, below the directory's path
  };
  const std::vector<Case> cases = {
      {"nothing there", nullptr, L""},
      {"a directory with a library in it",
       [](const std::wstring& directory) {
         ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
         writeWholeFile(directory + L"\\probe.dll", {'M', 'Z'});
       },
       L"\\probe.dll"},
      {"a file", [](const std::wstring& directory) { writeWholeFile(directory, {'x'}); }, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp scratch(L"fixed");
    std::wstring directory;
    Started r = runPrepared(scratch, L"child_fixed_name.exe", [&](DWORD processId) {
      directory = scratch.path() + L"\\fixed_" + std::to_wstring(processId);
      if (c.make != nullptr) c.make(directory);
    });
    if (c.make == nullptr) {
      EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
      EXPECT_EQ(ProbeReport(r.out)["library"], narrow(directory + L"\\probe.dll"));
      EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
      continue;
    }
    EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error, failed to open '" + narrow(directory) + "' for writing.\r\n");
    std::wstring kept = directory.substr(scratch.root().size() + 1) + c.kept;
    EXPECT_EQ(scratch.snapshot().count(kept), 1u) << "removed: " << narrow(kept);
  }
}
