// The unpacker under Wine, in scenarios that run the launcher's own code over the tree block linked
// into this program: the tree comes out exactly, each new directory costs one CreateDirectoryW (with
// the extended-length form of its path), a file in the way ends the run, and the child finds its entry
// library without the payload.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/process_state.h"
#include "bootstrap/run_context.h"
#include "bootstrap/run_sequence.h"
#include "payload/embedded_block.h"
#include "payload/stream_reader.h"
#include "payload/tree_marker.h"
#include "payload_test_support.h"
#include "probe_report.h"
#include "tree/unpacker.h"
#include "scenario.h"
#include "import_patch.h"

using namespace payload_test;

// The launcher's code calls CreateDirectoryW and _wcsdup through this program's import address table.
// Pointing an entry at a function of the test's lets a scenario see every directory call, or refuse
// a heap copy, without a seam in the launcher.
extern "C" void* __imp_CreateDirectoryW;
extern "C" void* __imp__wcsdup;

namespace {

using CreateDirectoryFunction = BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES);
CreateDirectoryFunction systemCreateDirectory;
std::vector<std::pair<std::wstring, DWORD>> createDirectoryCalls;  // path, 0 or the error

BOOL WINAPI loggedCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  BOOL created = systemCreateDirectory(path, attributes);
  DWORD error = created ? 0 : GetLastError();
  // Every call must get the extended-length form, which works at any depth without the system's long
  // paths. The log keeps the plain form that the tests compare; a call that came without the prefix
  // is logged with a mark, so that it matches nothing.
  std::wstring logged = path;
  if (logged.rfind(L"\\\\?\\", 0) == 0) {
    logged.erase(0, 4);
  } else {
    logged.insert(0, L"(not extended) ");
  }
  createDirectoryCalls.emplace_back(logged, error);
  SetLastError(error);
  return created;
}

// The run that the scenarios unpack with, as the run sequence's.
RunContext run;
const wchar_t* const targetDirectory = run.directory;

// A directory cache of the scenarios' own, for the walks that create directories.
DirectoryCache& scenarioCache() {
  static DirectoryCache cache;
  static bool started = false;
  if (!started) startDirectoryCache(cache, nullptr);
  started = true;
  return cache;
}

// The moment the unpacker has made its directory, which it insists on making itself, a file takes
// the place of one of the tree's directories.
BOOL WINAPI createThenBlock(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  BOOL created = systemCreateDirectory(path, attributes);
  if (created && wcscmp(path + 4, targetDirectory) == 0) {
    writeFile(std::wstring(targetDirectory) + L"\\blocked", "a file where a directory should go");
  }
  return created;
}

void logCreateDirectoryCalls() {
  systemCreateDirectory = reinterpret_cast<CreateDirectoryFunction>(
      replaceImport(&__imp_CreateDirectoryW, reinterpret_cast<void*>(&loggedCreateDirectory)));
}

void printCreateDirectoryCalls() {
  for (const auto& [path, error] : createDirectoryCalls) printf("call=%lu %s\n", error, narrow(path).c_str());
}

struct ScenarioReport {
  std::wstring target;
  std::vector<std::pair<std::wstring, DWORD>> calls;
};

// The scenarios report "target=<path>" and "call=<error> <path>" lines.
ScenarioReport parseReport(const std::string& out) {
  ProbeReport lines(out);
  ScenarioReport report;
  if (lines.has("target")) report.target = widen(lines["target"]);
  for (const std::string& call : lines.all("call")) {
    size_t blank = call.find(' ');
    report.calls.emplace_back(widen(call.substr(blank + 1)), std::stoul(call.substr(0, blank)));
  }
  return report;
}

std::wstring sourceTree() {
  return programBeside(L"payload-tree");
}

// "X:" for a drive letter that names nothing, so that every directory below it is missing.
std::wstring unusedDrive() {
  DWORD drives = GetLogicalDrives();
  wchar_t letter = L'Z';
  while (letter > L'D' && (drives & (1u << (letter - L'A')))) --letter;
  return std::wstring(1, letter) + L":";
}

}  // namespace

// ---- the parent's unpacking ----

SCENARIO(unpackTree) {
  resetParentEnvironment();
  computeTargetDirectory(run.directory);
  printf("target=%s\n", narrow(targetDirectory).c_str());
  logCreateDirectoryCalls();
  openPayloadStream(run.stream);
  if (makeTreeDirectory(run.unpacking, run.directory) != 0) failOpeningForWriting(run.directory);
  unpackPayload(run.unpacking, run.stream);
  printCreateDirectoryCalls();
  return 0;
}

TEST(PayloadUnpack, TreeComesOutExactlyBelowTheTargetDirectory) {
  ScratchTemp temp;
  ProcessRun run;
  temp.applyTo(run);
  ProcessResult r = runScenario("unpackTree", {}, run);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  ScenarioReport report = parseReport(r.out);

  std::vector<std::wstring> made = listDirectory(temp.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind(L"onefile_", 0), 0u) << narrow(made[0]);
  EXPECT_EQ(report.target + L"\\", temp.path() + L"\\" + made[0]);

  std::map<std::wstring, std::string> expected = readTree(sourceTree());
  std::map<std::wstring, std::string> unpacked = readTree(report.target);
  ASSERT_GT(expected.size(), 10u) << "the staged tree is missing";
  expectSameTree(expected, unpacked);
  // Spelled out here too, in case the staged tree's names were mangled on their way into Wine.
  EXPECT_EQ(unpacked.count(L"\u00dcn\u00efc\u00f6d\u00e9\\\u65e5\u672c\u8a9e\\\u0444\u0430\u0439\u043b.txt"), 1u);
  EXPECT_EQ(unpacked.count(L"\u00dcn\u00efc\u00f6d\u00e9\\emoji \U0001F600.txt"), 1u);

  // Each directory is created by exactly one successful call and never asked about again; the only
  // failures are those of the walk upwards towards a directory that exists.
  std::set<std::wstring> expectedDirectories{report.target};
  for (const auto& [name, content] : expected) {
    if (name.back() == L'\\') expectedDirectories.insert(report.target + L"\\" + name.substr(0, name.size() - 1));
  }
  std::set<std::wstring> created;
  for (const auto& [path, error] : report.calls) {
    EXPECT_EQ(created.count(path), 0u) << narrow(path) << " asked for again after it was created";
    if (error == 0) {
      created.insert(path);
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << narrow(path);
    }
  }
  EXPECT_EQ(created, expectedDirectories);
}

SCENARIO(fileInTheWay) {
  resetParentEnvironment();
  computeTargetDirectory(run.directory);
  printf("target=%s\n", narrow(targetDirectory).c_str());
  fflush(stdout);
  systemCreateDirectory = reinterpret_cast<CreateDirectoryFunction>(
      replaceImport(&__imp_CreateDirectoryW, reinterpret_cast<void*>(&createThenBlock)));
  openPayloadStream(run.stream);
  if (makeTreeDirectory(run.unpacking, run.directory) != 0) failOpeningForWriting(run.directory);
  unpackPayload(run.unpacking, run.stream);
  return 0;
}

TEST(PayloadUnpack, PathComponentThatIsAFileEndsTheRun) {
  ScratchTemp temp;
  ProcessRun run;
  temp.applyTo(run);
  ProcessResult r = runScenario("fileInTheWay", {}, run);
  std::wstring target = parseReport(r.out).target;
  ASSERT_FALSE(target.empty()) << r.out;
  EXPECT_EQ(r.exitCode, 2u);
  // CR LF: the C runtime's standard error is in text mode.
  EXPECT_EQ(r.err, "Error, failed to open '" + narrow(target) + "\\blocked\\inside.txt' for writing.\r\n");
  EXPECT_EQ(readFile(target + L"\\blocked"), "a file where a directory should go");
}

// ---- directory creation ----

SCENARIO(directoryChains) {
  logCreateDirectoryCalls();
  for (int i = 1; i < __argc; ++i) makeDirectoryChain(scenarioCache(), __wargv[i]);
  printCreateDirectoryCalls();
  return 0;
}

TEST(PayloadDirectories, CallsOfTheWalkUpwardsAndBackDown) {
  ScratchTemp temp;
  const std::wstring b = temp.path();
  // On a drive that names nothing, the walk upwards stops at "X:" without asking the system about it.
  const std::wstring d = unusedDrive();
  constexpr DWORD missing = ERROR_PATH_NOT_FOUND;
  constexpr DWORD noDrive = ~DWORD{0};  // any failure: Wine says 2 where Windows says 3

  std::vector<std::wstring> paths = {
      b + L"\\a\\b\\c\\f",  // a, a\b, a\b\c are new
      b + L"\\a\\b\\c\\g",  // all known now: no call
      b + L"\\a\\b\\h",
      b + L"\\a\\x\\f",     // one new directory below a known one
      L"f",                 // no directory part
      L"\\f",               // only a leading backslash
      d + L"\\x\\y\\f",
  };
  std::vector<std::pair<std::wstring, DWORD>> expected = {
      {b + L"\\a\\b\\c", missing}, {b + L"\\a\\b", missing}, {b + L"\\a", 0}, {b + L"\\a\\b", 0},
      {b + L"\\a\\b\\c", 0},       {b + L"\\a\\x", 0},       {d + L"\\x\\y", noDrive},
      {d + L"\\x", noDrive},       {d + L"\\x", noDrive},    {d + L"\\x\\y", noDrive},
  };
  ProcessResult r = runScenario("directoryChains", paths);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<std::pair<std::wstring, DWORD>> calls = parseReport(r.out).calls;
  ASSERT_EQ(calls.size(), expected.size()) << r.out;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(narrow(calls[i].first), narrow(expected[i].first)) << "call " << i;
    if (expected[i].second == noDrive) {
      EXPECT_NE(calls[i].second, 0u) << "call " << i;
      EXPECT_NE(calls[i].second, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "call " << i;
    } else {
      EXPECT_EQ(calls[i].second, expected[i].second) << "call " << i << " " << narrow(calls[i].first);
    }
  }
}

SCENARIO(fullCache) {
  std::wstring base = __wargv[1];
  // The profile folder is entry 0, so these 1,023 fill the cache.
  for (int i = 0; i < 1023; ++i) {
    if (!makeDirectory(scenarioCache(), (base + L"\\d" + std::to_wstring(i)).c_str())) return 10;
  }
  logCreateDirectoryCalls();
  bool first = makeDirectory(scenarioCache(), (base + L"\\extra").c_str());
  bool again = makeDirectory(scenarioCache(), (base + L"\\extra").c_str());
  bool remembered = makeDirectory(scenarioCache(), (base + L"\\d0").c_str());
  printCreateDirectoryCalls();
  return first && again && remembered ? 0 : 11;
}

TEST(PayloadDirectories, FullCacheStillCreatesDirectoriesButRemembersNoMore) {
  ScratchTemp temp;
  ProcessResult r = runScenario("fullCache", {temp.path()});
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<std::pair<std::wstring, DWORD>> calls = parseReport(r.out).calls;
  ASSERT_EQ(calls.size(), 2u) << r.out;
  EXPECT_EQ(calls[0], std::make_pair(temp.path() + L"\\extra", DWORD{0}));
  EXPECT_EQ(calls[1], std::make_pair(temp.path() + L"\\extra", static_cast<DWORD>(ERROR_ALREADY_EXISTS)));
  EXPECT_EQ(temp.entries().size(), 1024u);
}

using WideDuplicateFunction = wchar_t* (*)(const wchar_t*);
WideDuplicateFunction runtimeWideDuplicate;

wchar_t* duplicateUnlessUnremembered(const wchar_t* text) {
  size_t length = wcslen(text);
  if (length >= 12 && wcscmp(text + length - 12, L"unremembered") == 0) return nullptr;
  return runtimeWideDuplicate(text);
}

SCENARIO(failedCacheCopy) {
  std::wstring base = __wargv[1];
  runtimeWideDuplicate = reinterpret_cast<WideDuplicateFunction>(
      replaceImport(&__imp__wcsdup, reinterpret_cast<void*>(&duplicateUnlessUnremembered)));
  logCreateDirectoryCalls();
  bool results = true;
  for (const wchar_t* name : {L"unremembered", L"unremembered", L"remembered", L"remembered"}) {
    results = makeDirectory(scenarioCache(), (base + L"\\" + name).c_str()) && results;
  }
  printCreateDirectoryCalls();
  return results ? 0 : 10;
}

TEST(PayloadDirectories, DirectoryWhoseCopyFailsIsNotRemembered) {
  ScratchTemp temp;
  ProcessResult r = runScenario("failedCacheCopy", {temp.path()});
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<std::pair<std::wstring, DWORD>> expected = {
      {temp.path() + L"\\unremembered", 0},
      {temp.path() + L"\\unremembered", static_cast<DWORD>(ERROR_ALREADY_EXISTS)},
      {temp.path() + L"\\remembered", 0},
  };
  EXPECT_EQ(parseReport(r.out).calls, expected);
}

SCENARIO(deepChain) {
  std::wstring path = __wargv[1];
  for (int i = 0; i < 511; ++i) path += L"\\a";
  logCreateDirectoryCalls();
  makeDirectoryChain(scenarioCache(), (path + L"\\f").c_str());
  // Printed only by a run that came back: Wine may report a stack overflow as status 0.
  printf("calls %zu\n", createDirectoryCalls.size());
  return 0;
}

TEST(PayloadDirectories, WalkAsDeepAsANameAllowsKeepsToTheStack) {
  // A name of 1,023 units implies up to 511 directories. On a drive that names nothing, every one of
  // them is missing, so the walk goes all the way up and down again (creating them for real costs
  // Wine 20 s).
  ProcessResult r = runScenario("deepChain", {unusedDrive()});
  EXPECT_EQ(r.exitCode, 0u) << std::hex << r.exitCode;
  EXPECT_EQ(r.out, "calls 1022\r\n") << r.err;
}

// ---- the child ----

// Through the real start: this test process is a live copy of the same executable, so naming it in
// KORVAL_ONEFILE_PARENT makes the scenario a child, which takes the entry library's name from the
// constants linked into this program.
SCENARIO(launcherRun) {
  return runLauncher();
}

// The child finds its entry library by the name among the image's constants: it reads nothing of the
// payload and creates nothing.
TEST(PayloadChild, FindsTheEntryLibraryByItsNameAndCreatesNothing) {
  ScratchTemp temp;
  std::wstring parent = std::to_wstring(GetCurrentProcessId());
  std::wstring directoryName = L"onefile_" + parent + L"_000042_korvtest";
  std::wstring target = temp.path() + L"\\" + directoryName;
  // What the parent would have unpacked, as far as the child needs it: the entry library, and the
  // tree's in-use mark, without which no child runs from a tree.
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  std::string library = readFile(sourceTree() + L"\\probe.dll");
  ASSERT_TRUE(writeFile(target + L"\\probe.dll", library));
  ASSERT_TRUE(writeFile(target + L"\\.korval-onefile-in-use", inUseMarkText));

  ProcessRun run;
  temp.applyTo(run);
  run.setVariables.emplace_back(L"KORVAL_ONEFILE_PARENT", parent);
  run.setVariables.emplace_back(L"KORVAL_ONEFILE_TIME_US", L"000042");
  run.setVariables.emplace_back(L"KORVAL_ONEFILE_RANDOM", L"korvtest");
  ProcessResult r = runScenario("launcherRun", {L"--exit", L"7"}, run);
  EXPECT_EQ(r.exitCode, 7u) << r.out << r.err;
  EXPECT_EQ(ProbeReport(r.out)["library"], narrow(target) + "\\probe.dll") << r.out;
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(listDirectory(temp.path()), std::vector<std::wstring>{directoryName + L"\\"});
  std::vector<std::wstring> names = listDirectory(target);
  EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()),
            (std::set<std::wstring>{L".korval-onefile-in-use", L"probe.dll"}));
  EXPECT_TRUE(readFile(target + L"\\probe.dll") == library);
}
