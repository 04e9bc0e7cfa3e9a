// Where the child finds the entry library's load-time dependencies: beside the entry library and in
// the target directory, never beside the executable, on PATH or in the current directory; and a library
// without run_code. The target directory goes in every case.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "launcher_run.h"

TEST(LibrarySearch, DependencyInTheTreeLoads) {
  // uses_helper.dll imports from child_helper.dll, which each tree places differently.
  for (const wchar_t* launcher : {L"child_dependency_beside.exe", L"child_dependency_beside_in_subdirectory.exe",
                                  L"child_dependency_in_target.exe"}) {
    ScratchTemp scratch(L"found");
    ProcessResult r = runLauncher(launcher, {}, scratch);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0u) << narrow(launcher) << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "helper=42\r\n") << narrow(launcher);
    EXPECT_EQ(r.err, "") << narrow(launcher);
    EXPECT_EQ(scratch.entries().size(), 0u) << narrow(launcher) << ": left " << scratch.listing();
  }
}

namespace {
// "Error, load DLL. ([Error 126] <the system's text>) '<entry library>' needs child_helper.dll, found
// neither in the unpacked folder nor on the system.": the wording of the system's text differs between
// systems; the line names the library that failed and the one DLL of its imports that is missing (not
// KERNEL32.dll or msvcrt.dll, which the system has).
void expectLoadFailure(const ProcessResult& r, const std::string& where) {
  EXPECT_EQ(r.exitCode, 2u) << where << ": " << r.out << r.err;
  EXPECT_EQ(r.out, "") << where;
  std::string prefix = "Error, load DLL. ([Error 126] ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << where << ": " << r.err;
  size_t systemTextEnd = r.err.find(") '");
  ASSERT_NE(systemTextEnd, std::string::npos) << where << ": the library is not named in " << r.err;
  EXPECT_GT(systemTextEnd, prefix.size()) << where << ": no system text in " << r.err;
  std::string detail = r.err.substr(systemTextEnd + 2);
  std::string library = "\\uses_helper.dll' needs child_helper.dll, found neither in the unpacked folder nor on the "
                        "system.\r\n";
  EXPECT_EQ(detail.rfind("'", 0), 0u) << where << ": " << r.err;
  ASSERT_GE(detail.size(), library.size()) << where << ": " << r.err;
  EXPECT_EQ(detail.substr(detail.size() - library.size()), library) << where << ": " << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << where << ": more than one line in " << r.err;
}
}  // namespace

TEST(LibrarySearch, DependencyOutsideTheTreeIsNotFound) {
  std::wstring bin = directoryOf(programBeside(L"child_dependency_missing.exe"));
  ASSERT_NE(GetFileAttributesW((bin + L"\\child_helper.dll").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the dependency should lie beside the launchers in bin/";

  // Beside the executable: the launcher as built, in bin/ next to child_helper.dll.
  {
    ScratchTemp scratch(L"beside-executable");
    ProcessResult r = runLauncher(L"child_dependency_missing.exe", {}, scratch);
    ASSERT_TRUE(r.started) << r.startError;
    expectLoadFailure(r, "beside the executable");
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }

  // On PATH, and in the current directory: a copy of the launcher elsewhere, run with bin/ in those places.
  ScratchTemp elsewhere(L"elsewhere");
  std::wstring copy = elsewhere.path() + L"\\launcher.exe";
  ASSERT_TRUE(CopyFileW(programBeside(L"child_dependency_missing.exe").c_str(), copy.c_str(), FALSE));
  wchar_t path[32768];
  DWORD length = GetEnvironmentVariableW(L"PATH", path, 32768);
  std::wstring searchPath = bin + L";" + std::wstring(path, length);
  {
    ScratchTemp scratch(L"on-path");
    ProcessRun run;
    run.setVariables.emplace_back(L"PATH", searchPath);
    ProcessResult r = runLauncher(copy, {}, scratch, run);
    ASSERT_TRUE(r.started) << r.startError;
    expectLoadFailure(r, "on PATH");
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
  {
    ScratchTemp scratch(L"current-directory");
    ProcessRun run;
    run.currentDirectory = bin;
    ProcessResult r = runLauncher(copy, {}, scratch, run);
    ASSERT_TRUE(r.started) << r.startError;
    expectLoadFailure(r, "in the current directory");
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}

TEST(LibrarySearch, LibraryWithoutRunCode) {
  ScratchTemp scratch(L"no-run-code");
  ProcessResult r = runLauncher(L"child_no_run_code.exe", {L"x"}, scratch);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
  EXPECT_EQ(r.out, "Error, DLL entry point not found.\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
}
