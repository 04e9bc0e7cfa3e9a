// Persistent launchers as users meet them: the first start unpacks, later starts reuse the tree without
// writing a file, concurrent first starts share one tree, damage is repaired, a tree in use is left
// alone, and older builds' trees go once no one runs them. The launchers are packed by the host tool
// with templates below %TEMP%, which each test points into a sandbox of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "named_event.h"
#include "process_runner.h"
#include "test_files.h"
#include "probe_report.h"
#include "scratch_temp.h"
#include "security_report.h"

namespace {

constexpr size_t identityLength = 26;

// What a check of "nothing was written" compares: every entry below a directory with its size and
// last write time.
struct EntryState {
  uint64_t size;
  uint64_t lastWrite;
  bool operator==(const EntryState&) const = default;
};

std::map<std::wstring, EntryState> statesBelow(const std::wstring& directory) {
  std::map<std::wstring, EntryState> states;
  visitTree(directory, [&](const std::wstring& relative, const WIN32_FIND_DATAW& found) {
    bool directoryEntry = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    uint64_t written = (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                       found.ftLastWriteTime.dwLowDateTime;
    states[relative] = EntryState{directoryEntry ? 0 : size, written};
  });
  return states;
}

std::set<std::wstring> namesIn(const std::wstring& directory) {
  std::set<std::wstring> names;
  for (std::wstring name : listDirectory(directory)) {
    if (name.back() == L'\\') name.pop_back();
    names.insert(name);
  }
  return names;
}

std::string listing(const std::set<std::wstring>& names) {
  std::string text;
  for (const std::wstring& name : names) text += narrow(name) + " ";
  return text;
}

std::string fileText(const std::wstring& path) {
  std::vector<uint8_t> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring directoryPart(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring lastPart(const std::wstring& path) {
  return path.substr(path.find_last_of(L'\\') + 1);
}

// The folder that the first and second builds' template names inside a sandbox.
std::wstring probeFolder(const ScratchTemp& sandbox) {
  return sandbox.path() + L"\\persistent\\Persistent Probe\\1.2.3.4";
}

// Runs a launcher in the sandbox, with the variables given set on top of what ScratchTemp::run gives.
ProcessResult runIn(const ScratchTemp& sandbox, const wchar_t* launcher, std::vector<std::wstring> arguments,
                    const std::vector<std::pair<std::wstring, std::wstring>>& variables = {}) {
  std::wstring path = programBeside(launcher);
  arguments.insert(arguments.begin(), path);
  ProcessRun run = sandbox.run(path, joinCommandLine(arguments));
  for (const auto& variable : variables) run.setVariables.push_back(variable);
  return runProcess(run);
}

// The directory that the probe's entry library was loaded from.
std::wstring treeOf(const ProcessResult& result) {
  return directoryPart(widen(ProbeReport(result.out)["library"]));
}

// An instance that runs until the test lets it go: it signals ready once run_code runs.
struct HeldInstance {
  NamedEvent ready{L"ready"};
  NamedEvent go{L"go"};
  ProcessResult result;
  std::thread thread;
  HeldInstance(const ScratchTemp& sandbox, const wchar_t* launcher)
      : thread([this, &sandbox, launcher] {
          result = runIn(sandbox, launcher, {L"--signal", ready.name, L"--wait", go.name});
        }) {}
  bool running() { return WaitForSingleObject(ready.handle, 60000) == WAIT_OBJECT_0; }
  ProcessResult& release() {
    SetEvent(go.handle);
    thread.join();
    return result;
  }
};

// Checks that tree is the first build's, complete, in the folder that its template names.
void expectFirstBuildsTree(const ScratchTemp& sandbox, const std::wstring& tree) {
  EXPECT_EQ(directoryPart(tree), probeFolder(sandbox));
  EXPECT_EQ(lastPart(tree).size(), identityLength) << narrow(tree);
  EXPECT_EQ(fileText(tree + L"\\data\\build.txt"), "the first build's data\n");
  EXPECT_EQ(fileText(tree + L"\\data\\deep\\er\\leaf.txt"), "deep");
  EXPECT_TRUE(exists(tree + L"\\empty.bin"));
  EXPECT_EQ(fileText(tree + L"\\.korval-onefile-tree").rfind("korval-onefile tree " + narrow(lastPart(tree)) + "\n", 0),
            0u);
}

// The folder holds exactly the given trees and their lock files: no staging directory, nothing moved
// aside. What a repair moves aside is deleted by a thread of the run, so a run that repairs is given
// time to finish that (the probe's --sleep).
void expectOnlyTrees(const std::wstring& folder, const std::vector<std::wstring>& identities) {
  std::set<std::wstring> expected;
  for (const std::wstring& identity : identities) {
    expected.insert(identity);
    expected.insert(identity + L".lock");
  }
  EXPECT_EQ(namesIn(folder), expected) << listing(namesIn(folder));
}

// Gives the tree the access list in SDDL (the user's SID where it says USER).
void setTreeAccess(const std::wstring& tree, std::wstring sddl) {
  std::wstring user = widen(processUserSid());
  for (size_t at; (at = sddl.find(L"USER")) != std::wstring::npos;) sddl.replace(at, 4, user);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_TRUE(SetFileSecurityW(tree.c_str(), DACL_SECURITY_INFORMATION, descriptor)) << GetLastError();
  LocalFree(descriptor);
}
constexpr const wchar_t* usersAloneAccess = L"D:P(A;OICI;FA;;;USER)";
constexpr const wchar_t* everyonesAccess = L"D:P(A;OICI;FA;;;USER)(A;OICI;FA;;;WD)";

// A copy of a launcher in the sandbox with one byte of its payload block flipped.
std::wstring damagedCopy(const ScratchTemp& sandbox, const wchar_t* launcher) {
  std::vector<uint8_t> image = readWholeFile(programBeside(launcher));
  auto u32 = [&image](size_t at) {
    return static_cast<uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 | image[at + 3] << 24);
  };
  size_t header = u32(0x3C);
  size_t sections = image[header + 6] | image[header + 7] << 8;
  size_t table = header + 24 + (image[header + 20] | image[header + 21] << 8);
  for (size_t i = 0; i < sections; ++i) {
    size_t entry = table + 40 * i;
    if (std::string(reinterpret_cast<const char*>(&image[entry]), 8).c_str() != std::string(".payload")) continue;
    // Halfway through the block: into the content, after the first files were written.
    image[u32(entry + 20) + u32(entry + 8) / 2] ^= 0x40;
  }
  std::wstring copy = sandbox.exe() + L"\\damaged.exe";
  writeWholeFile(copy, image);
  return copy;
}

}  // namespace

TEST(PersistentTree, FirstRunKeepsTheTreeAndALaterRunWritesNothing) {
  ScratchTemp sandbox;
  ProcessResult first = runIn(sandbox, L"persistent_first.exe", {L"one", L"two words", L"--exit", L"0xC0000005"});
  EXPECT_EQ(first.exitCode, 0xC0000005u) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("arg[1]=<one>\r\narg[2]=<two words>\r\n"), std::string::npos) << first.out;
  std::wstring tree = treeOf(first);
  expectFirstBuildsTree(sandbox, tree);
  expectOnlyTrees(probeFolder(sandbox), {lastPart(tree)});
  std::map<std::wstring, EntryState> before = statesBelow(probeFolder(sandbox));

  ProcessResult later = runIn(sandbox, L"persistent_first.exe", {L"--exit", L"0x7FFFFFFF", L"again"});
  EXPECT_EQ(later.exitCode, 0x7FFFFFFFu) << later.out << later.err;
  EXPECT_EQ(later.err, "");
  EXPECT_NE(later.out.find("arg[3]=<again>\r\n"), std::string::npos) << later.out;
  EXPECT_EQ(treeOf(later), tree);
  // Not one file or directory written, created or removed: the tree, its marker and its lock file.
  EXPECT_TRUE(statesBelow(probeFolder(sandbox)) == before);
  // Nothing anywhere else in the sandbox either (a per-run directory would show in temp\).
  EXPECT_EQ(namesIn(sandbox.path()), std::set<std::wstring>{L"persistent"});
}

// A warm start runs the application in the launcher's own process, as an installed application runs,
// and it receives what a child received at the first start: the same arguments (argument 0 the
// launcher's full path), library path, variables and presentation, and its 32-bit status comes back.
// A start that must unpack or repair still runs it in a child.
TEST(PersistentTree, WarmStartRunsTheApplicationInTheLaunchersOwnProcess) {
  ScratchTemp sandbox;
  const std::vector<std::wstring> arguments = {L"one", L"two words", L"--exit", L"0xC0000005"};
  ProcessResult first = runIn(sandbox, L"persistent_first.exe", arguments);
  ASSERT_EQ(first.exitCode, 0xC0000005u) << first.out << first.err;
  ProbeReport child(first.out);
  EXPECT_NE(child["pid"], std::to_string(first.processId)) << "the first start ran the application itself";
  EXPECT_EQ(child["ppid"], std::to_string(first.processId));

  ProcessResult warm = runIn(sandbox, L"persistent_first.exe", arguments);
  EXPECT_EQ(warm.exitCode, 0xC0000005u) << warm.out << warm.err;
  EXPECT_EQ(warm.err, "");
  ProbeReport same(warm.out);
  EXPECT_EQ(same["pid"], std::to_string(warm.processId)) << "the warm start started a child";
  EXPECT_EQ(same["env KORVAL_ONEFILE_PARENT"], std::to_string(warm.processId));
  for (const char* key : {"argc", "arg[0]", "arg[1]", "arg[2]", "arg[3]", "arg[4]", "library",
                          "env KORVAL_ONEFILE_DIRECTORY", "env KORVAL_ORIGINAL_ARGV0", "startup.flags", "startup.show"}) {
    EXPECT_EQ(same[key], child[key]) << key;
  }

  DeleteFileW((treeOf(warm) + L"\\data\\build.txt").c_str());
  ProcessResult repaired = runIn(sandbox, L"persistent_first.exe", arguments);
  EXPECT_EQ(repaired.exitCode, 0xC0000005u) << repaired.out << repaired.err;
  EXPECT_EQ(ProbeReport(repaired.out)["ppid"], std::to_string(repaired.processId)) << "a repair ran without a child";
}

TEST(PersistentTree, EightFirstRunsAtOnceShareOneTree) {
  constexpr int runs = 8;
  ScratchTemp sandbox;
  std::vector<ProcessResult> results(runs);
  std::vector<std::thread> threads;
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&sandbox, &results, i] {
      results[i] = runIn(sandbox, L"persistent_first.exe", {L"--sleep", L"300", L"--exit", std::to_wstring(100 + i)});
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::wstring> trees;
  for (int i = 0; i < runs; ++i) {
    EXPECT_EQ(results[i].exitCode, static_cast<DWORD>(100 + i)) << "run " << i << "\n" << results[i].out << results[i].err;
    EXPECT_EQ(results[i].err, "") << "run " << i;
    trees.insert(treeOf(results[i]));
  }
  ASSERT_EQ(trees.size(), 1u) << "the runs did not all run from one tree";
  expectFirstBuildsTree(sandbox, *trees.begin());
  expectOnlyTrees(probeFolder(sandbox), {lastPart(*trees.begin())});
  EXPECT_EQ(namesIn(sandbox.path()), std::set<std::wstring>{L"persistent"});
}

// The parent is terminated while it writes 48 MB into its staging directory; the next start unpacks
// again, publishes a whole tree and leaves no staging directory.
TEST(PersistentTree, RunKilledWhileUnpackingDoesNotSpoilTheNext) {
  ScratchTemp sandbox;
  std::wstring folder = sandbox.path() + L"\\large";
  std::wstring launcher = programBeside(L"persistent_large.exe");
  // Started rather than run through runProcess, which waits: the test needs the parent's handle.
  ProcessRun run;
  run.application = launcher;
  run.commandLine = quoteArgument(launcher);
  run.setVariables = {{L"TEMP", sandbox.path()}, {L"TMP", sandbox.path()}};
  run.currentDirectory = sandbox.work();
  StartedProcess parent = startProcess(run);
  ASSERT_NE(parent.process, nullptr);

  std::wstring staging;
  for (int wait = 0; wait < 30000 && staging.empty(); ++wait) {
    for (const std::wstring& name : namesIn(folder)) {
      if (name.size() > 8 && name.substr(name.size() - 8) == L".staging" && exists(folder + L"\\" + name + L"\\zeros.bin")) {
        staging = name;
      }
    }
    if (staging.empty()) Sleep(1);
  }
  TerminateProcess(parent.process, 99);
  WaitForSingleObject(parent.process, INFINITE);
  CloseHandle(parent.process);
  ASSERT_FALSE(staging.empty()) << "never saw the staging directory: " << listing(namesIn(folder));
  std::wstring identity = staging.substr(0, identityLength);
  ASSERT_FALSE(exists(folder + L"\\" + identity)) << "the tree was published before the parent was ended";

  ProcessResult next = runIn(sandbox, L"persistent_large.exe", {L"--sleep", L"500", L"--exit", L"3"});
  EXPECT_EQ(next.exitCode, 3u) << next.out << next.err;
  EXPECT_EQ(treeOf(next), folder + L"\\" + identity);
  EXPECT_EQ(std::vector<uint8_t>(readWholeFile(folder + L"\\" + identity + L"\\zeros.bin")).size(), 48u << 20);
  expectOnlyTrees(folder, {identity});
}

TEST(PersistentTree, DamagedTreesAreRepaired) {
  struct Case {
    const char* what;
    void (*damage)(const std::wstring& tree);
  };
  const std::vector<Case> cases = {
      {"deleted file", [](const std::wstring& tree) { DeleteFileW((tree + L"\\data\\build.txt").c_str()); }},
      {"deleted directory",
       [](const std::wstring& tree) {
         DeleteFileW((tree + L"\\data\\deep\\er\\leaf.txt").c_str());
         RemoveDirectoryW((tree + L"\\data\\deep\\er").c_str());
       }},
      {"truncated file", [](const std::wstring& tree) { writeWholeFile(tree + L"\\data\\build.txt", {'t'}); }},
      {"grown file", [](const std::wstring& tree) { writeWholeFile(tree + L"\\empty.bin", {'x'}); }},
      {"missing marker", [](const std::wstring& tree) { DeleteFileW((tree + L"\\.korval-onefile-tree").c_str()); }},
      {"marker of another build",
       [](const std::wstring& tree) {
         std::string marker = fileText(tree + L"\\.korval-onefile-tree");
         marker[marker.find('\n') - 1] ^= 1;
         writeWholeFile(tree + L"\\.korval-onefile-tree", std::vector<uint8_t>(marker.begin(), marker.end()));
       }},
      {"marker cut before its end",
       [](const std::wstring& tree) {
         std::string marker = fileText(tree + L"\\.korval-onefile-tree");
         marker.resize(marker.rfind("end "));
         writeWholeFile(tree + L"\\.korval-onefile-tree", std::vector<uint8_t>(marker.begin(), marker.end()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp sandbox;
    ProcessResult first = runIn(sandbox, L"persistent_first.exe", {});
    ASSERT_EQ(first.exitCode, 0u) << first.out << first.err;
    std::wstring tree = treeOf(first);
    c.damage(tree);

    ProcessResult repaired = runIn(sandbox, L"persistent_first.exe", {L"--sleep", L"300", L"--exit", L"9"});
    EXPECT_EQ(repaired.exitCode, 9u) << repaired.out << repaired.err;
    EXPECT_EQ(repaired.err, "");
    EXPECT_EQ(treeOf(repaired), tree);
    expectFirstBuildsTree(sandbox, tree);
    expectOnlyTrees(probeFolder(sandbox), {lastPart(tree)});
  }
}

// A start that repairs the tree moves the damaged one aside and deletes it on a thread of its own
// while the application runs. An application that reads its whole tree meanwhile, as one that loads
// its modules and data does, must still see the launcher end with its status, and nothing moved aside
// stays behind.
TEST(PersistentTree, RepairWhileTheApplicationReadsItsTreeEnds) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ScratchTemp sandbox;
    ProcessResult first = runIn(sandbox, L"persistent_first.exe", {});
    ASSERT_EQ(first.exitCode, 0u) << first.out << first.err;
    std::wstring tree = treeOf(first);
    DeleteFileW((tree + L"\\data\\build.txt").c_str());

    std::wstring launcher = programBeside(L"persistent_first.exe");
    ProcessRun run = sandbox.run(launcher, joinCommandLine({launcher, L"--read-tree", L"1000", L"--exit", L"9"}));
    run.timeoutMs = 30000;
    ProcessResult repaired = runProcess(run);
    ASSERT_FALSE(repaired.timedOut) << "the repairing start never ended\n" << repaired.out << repaired.err;
    EXPECT_EQ(repaired.exitCode, 9u) << repaired.out << repaired.err;
    expectFirstBuildsTree(sandbox, tree);
    expectOnlyTrees(probeFolder(sandbox), {lastPart(tree)});
  }
}

// A persistent launcher's tree in the user's local application data, a folder that only the shell
// library names: the parent asks the shell, the child that runs the application loads no shell
// library (nor the window system it brings), first start or later.
TEST(PersistentTree, ChildOfATreeInTheUsersFolderLoadsNoShellLibrary) {
  ScratchTemp sandbox;
  std::wstring folder;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ProcessResult r = runIn(sandbox, L"persistent_cache.exe", {L"--modules"});
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    ProbeReport report(r.out);
    EXPECT_EQ(report["modules.child.shell32"], "0") << r.out;
    folder = directoryPart(treeOf(r));
    EXPECT_EQ(lastPart(folder), L"Cache Probe");
  }
  ScratchTemp::removeTree(folder);
}

// Nothing but the entry library before run_code, in a tree in the user's local application data or
// profile folder: the first start's child and the warm start, which runs the library in the
// launcher's own process, load neither ADVAPI32 (the trees' security comes from ntdll, the folders'
// names from the registry through KERNELBASE) nor the shell library or the window system.
TEST(PersistentTree, StartsLoadNoSystemLibraryBeforeTheEntry) {
  struct Case {
    const wchar_t* launcher;
    const wchar_t* product;
  };
  for (const Case& c : {Case{L"persistent_cache_modules.exe", L"Modules Probe"},
                        Case{L"persistent_home_modules.exe", L"Home Modules Probe"}}) {
    SCOPED_TRACE(narrow(c.launcher));
    ScratchTemp sandbox;
    std::wstring folder;
    for (const char* start : {"first start's child", "warm start"}) {
      SCOPED_TRACE(start);
      ProcessResult r = runIn(sandbox, c.launcher, {});
      ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
      ProbeReport report(r.out);
      for (const char* name : {"advapi32", "sechost", "shell32", "user32", "gdi32"}) {
        EXPECT_EQ(report[std::string("modules.") + name + ".dll"], "0") << name << "\n" << r.out;
      }
      folder = directoryPart(treeOf(r));
      EXPECT_EQ(lastPart(folder), c.product);
    }
    ScratchTemp::removeTree(folder);
  }
}

// A running instance's tree is damaged under it: the next start neither repairs nor waits for it, but
// runs from a per-run directory, removed afterwards; once the instance has ended, a start repairs.
TEST(PersistentTree, DamagedTreeInUseGivesAPerRunStart) {
  ScratchTemp sandbox;
  HeldInstance running(sandbox, L"persistent_first.exe");
  ASSERT_TRUE(running.running());
  std::wstring tree;
  for (const std::wstring& name : namesIn(probeFolder(sandbox))) {
    if (name.size() == identityLength) tree = probeFolder(sandbox) + L"\\" + name;
  }
  ASSERT_FALSE(tree.empty()) << listing(namesIn(probeFolder(sandbox)));
  DeleteFileW((tree + L"\\data\\build.txt").c_str());

  ProcessResult meanwhile = runIn(sandbox, L"persistent_first.exe", {L"--exit", L"5"});
  EXPECT_EQ(meanwhile.exitCode, 5u) << meanwhile.out << meanwhile.err;
  EXPECT_EQ(meanwhile.err, "");
  std::wstring perRun = treeOf(meanwhile);
  EXPECT_EQ(directoryPart(perRun), sandbox.path());
  EXPECT_EQ(lastPart(perRun).rfind(L"onefile_" + std::to_wstring(meanwhile.processId) + L"_", 0), 0u)
      << narrow(perRun);
  EXPECT_FALSE(exists(perRun));
  EXPECT_EQ(ProbeReport(meanwhile.out)["env KORVAL_ONEFILE_PER_RUN"], "damaged-in-use");
  EXPECT_FALSE(exists(tree + L"\\data\\build.txt")) << "the tree in use was touched";
  expectOnlyTrees(probeFolder(sandbox), {lastPart(tree)});

  ProcessResult& held = running.release();
  EXPECT_EQ(held.exitCode, 0u) << held.out << held.err;
  EXPECT_EQ(treeOf(held), tree);

  ProcessResult after = runIn(sandbox, L"persistent_first.exe", {L"--sleep", L"300"});
  EXPECT_EQ(after.exitCode, 0u) << after.out << after.err;
  EXPECT_EQ(treeOf(after), tree);
  expectFirstBuildsTree(sandbox, tree);
  expectOnlyTrees(probeFolder(sandbox), {lastPart(tree)});
}

// Two builds of one product and version run side by side, each from its own tree; a build's start
// retires the other's tree only once no instance runs from it.
TEST(PersistentTree, OtherBuildsTreeGoesOnlyWhenNotInUse) {
  ScratchTemp sandbox;
  HeldInstance first(sandbox, L"persistent_first.exe");
  ASSERT_TRUE(first.running());

  ProcessResult second = runIn(sandbox, L"persistent_second.exe", {L"--sleep", L"300", L"--exit", L"2"});
  EXPECT_EQ(second.exitCode, 2u) << second.out << second.err;
  std::wstring secondTree = treeOf(second);
  EXPECT_EQ(directoryPart(secondTree), probeFolder(sandbox));
  EXPECT_EQ(fileText(secondTree + L"\\data\\build.txt"), "the second build's data, longer than the first's\n");

  ProcessResult& held = first.release();
  EXPECT_EQ(held.exitCode, 0u) << held.out << held.err;
  std::wstring firstTree = treeOf(held);
  EXPECT_NE(firstTree, secondTree);
  expectFirstBuildsTree(sandbox, firstTree);
  expectOnlyTrees(probeFolder(sandbox), {lastPart(firstTree), lastPart(secondTree)});

  ProcessResult again = runIn(sandbox, L"persistent_second.exe", {L"--sleep", L"300"});
  EXPECT_EQ(again.exitCode, 0u) << again.out << again.err;
  EXPECT_EQ(treeOf(again), secondTree);
  expectOnlyTrees(probeFolder(sandbox), {lastPart(secondTree)});
}

// What a repair or a retirement moved aside and a run ended before deleting is deleted by a later
// start, a warm one too (which looks at the folder before it starts that work beside the application).
TEST(PersistentTree, WarmStartDeletesWhatWasLeftMovedAside) {
  ScratchTemp sandbox;
  ProcessResult first = runIn(sandbox, L"persistent_first.exe", {});
  ASSERT_EQ(first.exitCode, 0u) << first.out << first.err;
  std::wstring tree = treeOf(first);
  std::wstring aside = tree + L".trash-4242-1";
  ASSERT_TRUE(CreateDirectoryW(aside.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((aside + L"\\data").c_str(), nullptr));
  ASSERT_TRUE(writeWholeFile(aside + L"\\data\\build.txt", std::vector<uint8_t>(100, 'x')));

  ProcessResult warm = runIn(sandbox, L"persistent_first.exe", {L"--sleep", L"300"});
  EXPECT_EQ(warm.exitCode, 0u) << warm.out << warm.err;
  EXPECT_EQ(ProbeReport(warm.out)["pid"], std::to_string(warm.processId)) << "not a warm start";
  expectFirstBuildsTree(sandbox, tree);
  expectOnlyTrees(probeFolder(sandbox), {lastPart(tree)});
}

// {PROGRAM_DIR}: started as "app.exe" from its own directory (no directory in argument 0) and by its
// full path, the launcher finds one tree beside itself, unpacked once.
TEST(PersistentTree, TreeBesideTheProgramIsOneHoweverItWasStarted) {
  ScratchTemp sandbox;
  std::wstring app = sandbox.exe() + L"\\app.exe";
  ASSERT_TRUE(CopyFileW(programBeside(L"persistent_beside.exe").c_str(), app.c_str(), FALSE));
  ProcessRun byName = sandbox.run(app, L"app.exe --exit 4");
  byName.currentDirectory = sandbox.exe();
  ProcessResult first = runProcess(byName);
  EXPECT_EQ(first.exitCode, 4u) << first.out << first.err;
  std::wstring tree = treeOf(first);
  EXPECT_EQ(directoryPart(tree), sandbox.exe() + L"\\cache");
  EXPECT_EQ(fileText(tree + L"\\data\\build.txt"), "the first build's data\n");
  std::map<std::wstring, EntryState> before = statesBelow(sandbox.exe() + L"\\cache");

  ProcessResult byPath = runProcess(sandbox.run(app, quoteArgument(app)));
  EXPECT_EQ(byPath.exitCode, 0u) << byPath.out << byPath.err;
  EXPECT_EQ(treeOf(byPath), tree);
  EXPECT_TRUE(statesBelow(sandbox.exe() + L"\\cache") == before);
}

TEST(PersistentTree, DefaultTemplateStillUnpacksPerRun) {
  ScratchTemp sandbox;
  ProcessResult r = runIn(sandbox, L"persistent_default.exe", {L"--exit", L"6"});
  EXPECT_EQ(r.exitCode, 6u) << r.out << r.err;
  std::wstring directory = treeOf(r);
  EXPECT_EQ(directoryPart(directory), sandbox.path());
  EXPECT_EQ(lastPart(directory).rfind(L"onefile_" + std::to_wstring(r.processId) + L"_", 0), 0u) << narrow(directory);
  EXPECT_EQ(namesIn(sandbox.path()), std::set<std::wstring>{});
}

// A damaged payload is found while the staging directory is written: the start fails as a per-run one
// does, and leaves neither a tree nor a staging directory.
TEST(PersistentTree, DamagedPayloadLeavesNoStaging) {
  ScratchTemp sandbox;
  std::wstring copy = damagedCopy(sandbox, L"persistent_first.exe");
  ProcessResult r = runProcess(sandbox.run(copy, quoteArgument(copy)));
  EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
  EXPECT_EQ(r.out, "Error, couldn't decode attached data.\r\n");
  for (const std::wstring& name : namesIn(probeFolder(sandbox))) {
    EXPECT_EQ(name.size(), identityLength + 5) << "left behind: " << narrow(name);  // only "<identity>.lock"
  }
}

// The tree (read by the application running from it), the folder that the launcher made for it and
// the lock file are the user's alone; the application still writes into its tree, and later starts
// still use it.
TEST(PersistentTree, TreeItsFolderAndLockAreTheUsersAlone) {
  ScratchTemp sandbox;
  ProcessResult first = runIn(sandbox, L"persistent_first.exe", {L"--security", L"--write", L"made-by-app.txt"});
  EXPECT_EQ(first.exitCode, 0u) << first.out << first.err;
  ProbeReport report(first.out);
  std::string user = report["security.user"];
  EXPECT_EQ(report["security.read"], "1");
  EXPECT_EQ(whyNotUsersAlone(report["security.protected"] == "1", report.all("security.entry"), user, true), "")
      << first.out;
  EXPECT_EQ(report["write made-by-app.txt"], "yes");
  std::wstring tree = treeOf(first);
  EXPECT_EQ(directoryPart(tree), probeFolder(sandbox));
  EXPECT_EQ(whyNotUsersAlone(readSecurity(probeFolder(sandbox)), user, true), "") << "the tree's folder";
  EXPECT_EQ(whyNotUsersAlone(readSecurity(tree + L".lock"), user, false), "") << "the lock file";

  ProcessResult later = runIn(sandbox, L"persistent_first.exe", {});
  EXPECT_EQ(later.exitCode, 0u) << later.out << later.err;
  EXPECT_EQ(treeOf(later), tree);
  EXPECT_TRUE(exists(tree + L"\\made-by-app.txt"));
}

// A whole tree that others may write is not run from, and not touched: each start runs from a
// per-run directory until the tree is its user's alone again.
TEST(PersistentTree, TreeOthersMayWriteIsNotUsed) {
  ScratchTemp sandbox;
  ProcessResult first = runIn(sandbox, L"persistent_first.exe", {});
  ASSERT_EQ(first.exitCode, 0u) << first.out << first.err;
  std::wstring tree = treeOf(first);
  setTreeAccess(tree, everyonesAccess);
  std::map<std::wstring, EntryState> before = statesBelow(probeFolder(sandbox));

  ProcessResult open = runIn(sandbox, L"persistent_first.exe", {L"--exit", L"7"});
  EXPECT_EQ(open.exitCode, 7u) << open.out << open.err;
  EXPECT_EQ(open.err, "");
  std::wstring perRun = treeOf(open);
  EXPECT_EQ(directoryPart(perRun), sandbox.path());
  EXPECT_EQ(lastPart(perRun).rfind(L"onefile_" + std::to_wstring(open.processId) + L"_", 0), 0u) << narrow(perRun);
  EXPECT_FALSE(exists(perRun));
  EXPECT_TRUE(statesBelow(probeFolder(sandbox)) == before) << "the tree was touched";

  setTreeAccess(tree, usersAloneAccess);
  ProcessResult closed = runIn(sandbox, L"persistent_first.exe", {});
  EXPECT_EQ(closed.exitCode, 0u) << closed.out << closed.err;
  EXPECT_EQ(treeOf(closed), tree);
}

namespace {

// A start's debug lines (KORVAL_ONEFILE_DEBUG), each split into the process that wrote it, its role
// and what follows the time. A line of the launcher's that does not have the common form fails the
// test; the sweep's line, which comes whenever its thread is done, is checked for its form and then
// left out of the order.
struct DebugLine {
  std::string role;
  std::string what;
};

std::map<DWORD, std::vector<DebugLine>> debugLinesByProcess(const std::string& err) {
  static const std::regex form(R"(korval-onefile: (parent|child|in-process) (\d+) \[\+\d+ ms\] (.+))");
  static const std::regex sweep(R"(sweep removed \d+ ended runs' trees \(\d+ ms\))");
  std::map<DWORD, std::vector<DebugLine>> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::smatch parts;
    if (!std::regex_match(line, parts, form)) {
      ADD_FAILURE() << "not a debug line: " << line;
      continue;
    }
    if (std::regex_match(parts[3].str(), sweep)) {
      EXPECT_EQ(parts[1].str(), "parent") << line;
      continue;
    }
    lines[static_cast<DWORD>(std::stoul(parts[2].str()))].push_back({parts[1].str(), parts[3].str()});
  }
  return lines;
}

std::string regexEscaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Checks one process's lines against the expected ones, in order: a role and a pattern each, in which
// @FOLDER@ stands for the persistent folder, @TEMP@ for the sandbox's temporary directory and @PARENT@
// for the started launcher's process id.
void expectDebugLines(const std::vector<DebugLine>& lines, const std::vector<std::pair<std::string, std::string>>& expected,
                      const std::map<std::string, std::string>& names) {
  std::string seen;
  for (const DebugLine& line : lines) seen += line.role + " " + line.what + "\n";
  ASSERT_EQ(lines.size(), expected.size()) << seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string pattern = expected[i].second;
    for (const auto& [name, value] : names) {
      for (size_t at; (at = pattern.find(name)) != std::string::npos;) pattern.replace(at, name.size(), value);
    }
    EXPECT_EQ(lines[i].role, expected[i].first) << "line " << i << "\n" << seen;
    EXPECT_TRUE(std::regex_match(lines[i].what, std::regex(pattern))) << "line " << i << ": " << lines[i].what
                                                                        << "\nexpected: " << pattern << "\n" << seen;
  }
}

// A first start of the first build, for a case that needs its tree; the tree.
std::wstring firstStart(const ScratchTemp& sandbox) {
  ProcessResult first = runIn(sandbox, L"persistent_first.exe", {});
  EXPECT_EQ(first.exitCode, 0u) << first.out << first.err;
  return treeOf(first);
}

}  // namespace

// With KORVAL_ONEFILE_DEBUG, each way a start goes says so on standard error, one line per decision,
// from the launcher and from its child; the application still sees its own output, status and the
// variable, and a fallback's cause reaches it as a word in KORVAL_ONEFILE_PER_RUN.
TEST(DebugLines, EachWayAStartGoesIsTold) {
  const std::string ms = R"( \(\d+ ms\))";
  const std::string persistentTarget =
      R"(target "@FOLDER@\\[a-z2-7]{26}" from template "\{TEMP\}[\\/]persistent[\\/]\{PRODUCT\}[\\/]\{VERSION\}")";
  const std::string perRunTarget =
      R"(target "@TEMP@\\onefile_@PARENT@_\d+_[^"\\]+" from template "\{TEMP\}\\onefile_\{PID\}_\{TIME_US\}_\{RANDOM\}")";
  const std::string childStarted = R"(child \d+ started ".*\\persistent_(first|default)\.exe")";
  const std::string childEnded = R"(child \d+ ended, status 9 \(0x00000009\) after \d+ ms)";
  const std::string end = R"(end status 9 \(0x00000009\), cleanup \d+ ms)";
  const std::string entry = R"(entry ".*\\probe\.dll" loaded)" + ms;
  const std::string returned = R"(application returned 9 \(0x00000009\) after \d+ ms)";
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    const wchar_t* launcher;
    void (*prepare)(const ScratchTemp& sandbox);  // the state that the start meets
    Lines started;                                // the started launcher's lines
    Lines child;                                  // its child's, if it has one
    const char* perRun;                           // KORVAL_ONEFILE_PER_RUN as the application sees it
  };
  const Lines childOfPersistent = {{"child", persistentTarget}, {"child", entry}, {"child", returned}};
  const Lines childOfPerRun = {{"child", perRunTarget}, {"child", entry}, {"child", returned}};
  const std::vector<Case> cases = {
      {"per-run launcher", L"persistent_default.exe", [](const ScratchTemp&) {},
       {{"parent", perRunTarget}, {"parent", "tree unpacked per-run" + ms}, {"parent", childStarted},
        {"parent", childEnded}, {"parent", end}},
       childOfPerRun, "(unset)"},
      {"first start", L"persistent_first.exe", [](const ScratchTemp&) {},
       {{"parent", persistentTarget}, {"parent", "tree unpacked" + ms}, {"parent", childStarted},
        {"parent", childEnded}, {"parent", end}},
       childOfPersistent, "(unset)"},
      {"warm start", L"persistent_first.exe", [](const ScratchTemp& sandbox) { firstStart(sandbox); },
       {{"parent", persistentTarget}, {"parent", "tree warm" + ms}, {"in-process", entry}, {"in-process", returned}},
       {}, "(unset)"},
      {"repair", L"persistent_first.exe",
       [](const ScratchTemp& sandbox) { DeleteFileW((firstStart(sandbox) + L"\\data\\build.txt").c_str()); },
       {{"parent", persistentTarget}, {"parent", "tree repaired" + ms}, {"parent", childStarted},
        {"parent", childEnded}, {"parent", end}},
       childOfPersistent, "(unset)"},
      {"fallback: a tree that others may write", L"persistent_first.exe",
       [](const ScratchTemp& sandbox) { setTreeAccess(firstStart(sandbox), everyonesAccess); },
       {{"parent", persistentTarget}, {"parent", "tree fallback writable-by-others" + ms}, {"parent", perRunTarget},
        {"parent", "tree unpacked per-run" + ms}, {"parent", childStarted}, {"parent", childEnded}, {"parent", end}},
       childOfPerRun, "writable-by-others"},
      {"fallback: a file where the tree's folder would be", L"persistent_first.exe",
       [](const ScratchTemp& sandbox) { writeWholeFile(sandbox.path() + L"\\persistent", {'x'}); },
       {{"parent", persistentTarget}, {"parent", "tree fallback folder-unusable" + ms}, {"parent", perRunTarget},
        {"parent", "tree unpacked per-run" + ms}, {"parent", childStarted}, {"parent", childEnded}, {"parent", end}},
       childOfPerRun, "folder-unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp sandbox;
    c.prepare(sandbox);
    ProcessResult r = runIn(sandbox, c.launcher, {L"--exit", L"9"}, {{L"KORVAL_ONEFILE_DEBUG", L"1"}});
    ASSERT_EQ(r.exitCode, 9u) << r.out << r.err;
    ProbeReport report(r.out);
    EXPECT_EQ(report["env KORVAL_ONEFILE_DEBUG"], "1") << "the application lost the person's variable";
    EXPECT_EQ(report["env KORVAL_ONEFILE_PER_RUN"], c.perRun);

    std::map<DWORD, std::vector<DebugLine>> lines = debugLinesByProcess(r.err);
    std::map<std::string, std::string> names = {{"@FOLDER@", regexEscaped(narrow(probeFolder(sandbox)))},
                                                {"@TEMP@", regexEscaped(narrow(sandbox.path()))},
                                                {"@PARENT@", std::to_string(r.processId)}};
    expectDebugLines(lines[r.processId], c.started, names);
    lines.erase(r.processId);
    if (c.child.empty()) {
      EXPECT_TRUE(lines.empty()) << "lines of another process:\n" << r.err;
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(std::to_string(lines.begin()->first), report["pid"]) << "the child's lines are not the application's process's";
      expectDebugLines(lines.begin()->second, c.child, names);
    }
  }
}

// Without the variable, or with it set to 0, not one line: the standard error is the application's.
TEST(DebugLines, NoneWithoutTheVariable) {
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L"0"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "0");
    std::vector<std::pair<std::wstring, std::wstring>> variables;
    if (value != nullptr) variables.emplace_back(L"KORVAL_ONEFILE_DEBUG", value);
    ScratchTemp sandbox;
    for (const wchar_t* launcher : {L"persistent_default.exe", L"persistent_first.exe", L"persistent_first.exe"}) {
      SCOPED_TRACE(narrow(launcher));
      ProcessResult r = runIn(sandbox, launcher, {L"--exit", L"9"}, variables);
      EXPECT_EQ(r.exitCode, 9u) << r.out << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// A GUI launcher started without standard handles (as from the desktop) has nowhere to write its
// lines: with the variable set, the start, first and warm, still runs the application and ends with
// its status.
TEST(DebugLines, NoStandardErrorStillRuns) {
  ScratchTemp sandbox;
  std::wstring launcher = programBeside(L"persistent_first.exe");
  for (const char* start : {"first start", "warm start"}) {
    SCOPED_TRACE(start);
    ProcessRun run = sandbox.run(launcher, joinCommandLine({launcher, L"--exit", L"9"}));
    run.setVariables.emplace_back(L"KORVAL_ONEFILE_DEBUG", L"1");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // and all three null
    PROCESS_INFORMATION process{};
    DWORD error = 0;
    ASSERT_TRUE(createProcessRetried(run, FALSE, 0, &startup, &process, &error)) << error;
    CloseHandle(process.hThread);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    EXPECT_EQ(status, 9u);
  }
}
