// The executable's own path and the resolution that lets two processes of one file compare equal:
// long-path prefixes, short directory names with the long file name kept, and the per-form cache.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "paths/executable_path.h"
#include "scenario.h"

namespace {

std::wstring directoryOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring nameOf(const std::wstring& path) {
  return path.substr(path.find_last_of(L'\\') + 1);
}

std::wstring longForm(const std::wstring& path) {
  wchar_t buffer[4096];
  DWORD n = GetLongPathNameW(path.c_str(), buffer, 4096);
  return n == 0 || n >= 4096 ? L"<none>" : std::wstring(buffer, n);
}

bool sameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

std::wstring shortened(const std::wstring& path, size_t capacity = 4096) {
  std::vector<wchar_t> buffer(capacity);
  wcscpy(buffer.data(), path.c_str());
  toShortPath(buffer.data(), capacity);
  return buffer.data();
}

std::wstring resolved(const std::wstring& path, size_t capacity = 4096) {
  std::vector<wchar_t> buffer(capacity);
  wcscpy(buffer.data(), path.c_str());
  resolveFinalPath(buffer.data(), capacity);
  return buffer.data();
}

// A directory under %TEMP% whose name has blanks and is too long for 8.3, so that its short form
// differs, holding a copy of this test program under a long name with blanks as well.
class LongNamedDirectory : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    directory_ = std::wstring(temp) + L"korval paths " + std::to_wstring(GetCurrentProcessId()) +
                 L" Some Long Directory Name";
    ASSERT_TRUE(CreateDirectoryW(directory_.c_str(), nullptr));
    program_ = directory_ + L"\\Some Long Program Name.exe";
    ASSERT_TRUE(CopyFileW(ownProgramPath().c_str(), program_.c_str(), FALSE));
  }
  void TearDown() override {
    DeleteFileW(program_.c_str());
    RemoveDirectoryW(directory_.c_str());
  }

  // The directory part must name the same directory in a shorter form (Wine's short names are
  // hashed, so the exact short form is never asserted); the name part must stay long.
  void expectShortDirectoryLongName(const std::wstring& path, const std::wstring& name) {
    std::wstring directory = directoryOf(path);
    EXPECT_LT(directory.size(), directory_.size()) << narrow(path);
    EXPECT_TRUE(sameTextIgnoringCase(longForm(directory), longForm(directory_))) << narrow(path);
    EXPECT_EQ(nameOf(path), name) << narrow(path);
  }

  std::wstring directory_;
  std::wstring program_;
};

}  // namespace

TEST(LongPathPrefixes, AreRemovedOnlyWhereAPlainerFormExists) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
      {L"\\\\?\\C:\\x\\tool.exe", L"C:\\x\\tool.exe"},
      {L"\\\\?\\Z:", L"Z:"},
      {L"\\\\?\\UNC\\srv\\sh\\tool.exe", L"\\\\srv\\sh\\tool.exe"},
      {L"\\\\?\\Volume{0b1e7a2c-0000-0000-0000-100000000000}\\x\\tool.exe",
       L"\\\\?\\Volume{0b1e7a2c-0000-0000-0000-100000000000}\\x\\tool.exe"},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\tool.exe", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\tool.exe"},
      {L"\\\\?\\C", L"\\\\?\\C"},
      {L"\\\\?\\", L"\\\\?\\"},
      {L"\\\\.\\C:\\tool.exe", L"\\\\.\\C:\\tool.exe"},
      {L"C:\\x\\tool.exe", L"C:\\x\\tool.exe"},
      {L"\\\\srv\\sh\\tool.exe", L"\\\\srv\\sh\\tool.exe"},
  };
  for (const Case& c : cases) {
    wchar_t buffer[256];
    wcscpy(buffer, c.path);
    removeLongPathPrefixes(buffer);
    EXPECT_STREQ(buffer, c.expected) << narrow(c.path);
  }
}

TEST(ResolveFinalPath, PathThatCannotBeOpenedKeepsItsPrefixes) {
  const wchar_t* paths[] = {L"\\\\?\\UNC\\no-such-server\\share\\tool.exe", L"\\\\?\\C:\\no such dir\\tool.exe",
                            L"C:\\no such dir\\tool.exe", L"tool-that-is-not-here.exe"};
  for (const wchar_t* path : paths) EXPECT_EQ(resolved(path), path) << narrow(path);
}

// API oddity: GetFinalPathNameByHandleW gives no name for a pipe (it fails), though the pipe opens.
TEST(ResolveFinalPath, PathWithoutFinalNameIsKeptAsGiven) {
  std::wstring name = L"\\\\.\\pipe\\korval-paths-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 512, 512, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  EXPECT_EQ(resolved(name), name);
  // The resolution did open the pipe (and so did ask for its final name): a client has come and gone.
  EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
  DWORD error = GetLastError();
  EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_PIPE_CONNECTED) << error;
  CloseHandle(pipe);
}

TEST_F(LongNamedDirectory, EveryFormOfOneFileResolvesToTheSameText) {
  std::wstring shortPath = shortened(program_);
  wchar_t wholeShort[4096];
  ASSERT_NE(GetShortPathNameW(program_.c_str(), wholeShort, 4096), 0u);
  std::wstring expected = resolved(program_);
  expectShortDirectoryLongName(expected, L"Some Long Program Name.exe");
  const std::wstring forms[] = {L"\\\\?\\" + program_, shortPath, wholeShort, L"\\\\?\\" + std::wstring(wholeShort)};
  for (const std::wstring& form : forms) EXPECT_EQ(resolved(form), expected) << narrow(form);
}

TEST_F(LongNamedDirectory, DirectoryPartIsShortenedAndTheNamePartStaysLong) {
  expectShortDirectoryLongName(shortened(program_), L"Some Long Program Name.exe");
  // Only the directory must exist: the name part is carried over as text.
  expectShortDirectoryLongName(shortened(directory_ + L"\\Not Here Yet.dll"), L"Not Here Yet.dll");
  expectShortDirectoryLongName(resolved(directory_ + L"\\Not Here Yet.dll"), L"Not Here Yet.dll");
}

TEST_F(LongNamedDirectory, TrailingBackslashIsKept) {
  std::wstring path = shortened(directory_ + L"\\");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), L'\\');
  expectShortDirectoryLongName(path, L"");
}

TEST_F(LongNamedDirectory, PathsWithoutAShorterDirectoryStayAsTheyAre) {
  // "C:" alone would name the current directory on C:, which is made long here to show it is not
  // taken for the path's directory.
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(directory_.c_str()));
  std::wstring drive = directory_.substr(0, 2);
  std::wstring paths[] = {drive + L"\\run.exe", drive + L"\\", L"tool.exe", L"\\tool.exe",
                          directory_ + L" missing\\tool.exe"};
  for (const std::wstring& path : paths) EXPECT_EQ(shortened(path), path) << narrow(path);
  EXPECT_EQ(resolved(drive + L"\\run-not-here.exe"), drive + L"\\run-not-here.exe");
  SetCurrentDirectoryW(previous);
}

// ---- The capacity rules and the own path of a program that runs from the long-named directory. ----

// Argument 1: a path; argument 2: the capacity. Prints the resolved path.
SCENARIO(resolveWithCapacity) {
  size_t capacity = wcstoul(__wargv[2], nullptr, 10);
  printf("%s", narrow(resolved(__wargv[1], capacity)).c_str());
  return 0;
}

TEST_F(LongNamedDirectory, FinalPathMustFitTheBuffer) {
  // The final path is longer than the short form given, and is the longest text the buffer holds on
  // the way: "\\?\" and the long directory name, before its prefix goes and the directory shrinks.
  wchar_t wholeShort[4096];
  ASSERT_NE(GetShortPathNameW(program_.c_str(), wholeShort, 4096), 0u);
  std::wstring finalPath = L"\\\\?\\" + longForm(program_);
  std::wstring expected = resolved(program_);

  ProcessResult fits = runScenario("resolveWithCapacity", {wholeShort, std::to_wstring(finalPath.size() + 1)});
  EXPECT_EQ(fits.exitCode, 0u);
  EXPECT_EQ(fits.out, narrow(expected));

  ProcessResult tooSmall = runScenario("resolveWithCapacity", {wholeShort, std::to_wstring(finalPath.size())});
  EXPECT_EQ(tooSmall.exitCode, abortExitStatus);
  EXPECT_EQ(tooSmall.out, "");
}

SCENARIO(showOwnPaths) {
  const wchar_t* resolvedForm = ownExecutablePath(true);
  std::wstring resolvedText = resolvedForm;
  const wchar_t* rawForm = ownExecutablePath(false);
  bool cached = ownExecutablePath(true) == resolvedForm && resolvedText == resolvedForm &&
                ownExecutablePath(false) == rawForm && rawForm != resolvedForm;
  printf("raw=%s\nresolved=%s\ncached=%d\n", narrow(rawForm).c_str(), narrow(resolvedForm).c_str(), cached ? 1 : 0);
  return 0;
}

TEST_F(LongNamedDirectory, OwnPathInBothFormsWithTheCacheAnsweringLaterCalls) {
  ProcessRun run;
  run.application = program_;
  run.commandLine = quoteArgument(program_);
  run.setVariables = {{L"KORVAL_TEST_SCENARIO", L"showOwnPaths"}};
  ProcessResult r = runProcess(run);
  ASSERT_EQ(r.exitCode, 0u) << r.err;

  std::string raw = r.out.substr(4, r.out.find("\r\n") - 4);
  size_t at = r.out.find("resolved=") + 9;
  std::string resolvedForm = r.out.substr(at, r.out.find("\r\n", at) - at);
  expectShortDirectoryLongName(widen(raw), L"Some Long Program Name.exe");
  expectShortDirectoryLongName(widen(resolvedForm), L"Some Long Program Name.exe");
  EXPECT_NE(r.out.find("cached=1"), std::string::npos) << r.out;
}

TEST(OwnExecutablePath, LaterCallsReturnTheCacheOfTheirForm) {
  const wchar_t* resolvedForm = ownExecutablePath(true);
  std::wstring resolvedText = resolvedForm;
  const wchar_t* rawForm = ownExecutablePath(false);
  std::wstring rawText = rawForm;
  EXPECT_NE(rawForm, resolvedForm);
  EXPECT_EQ(ownExecutablePath(true), resolvedForm);
  EXPECT_EQ(ownExecutablePath(false), rawForm);
  EXPECT_EQ(resolvedText, resolvedForm);
  EXPECT_EQ(rawText, rawForm);
  EXPECT_EQ(resolvedText, resolved(ownProgramPath()));
  EXPECT_EQ(nameOf(rawText), nameOf(ownProgramPath()));
}
