// The tree's file-system module and its one walk: every path reaches the system in the
// extended-length form (also the scan for an entry's missing DLLs, which reads the tree through it),
// handles close themselves, the retry policy is bounded, and the removal takes read-only entries at
// any depth. Links in a tree are tested end to end in tests/e2e/child/.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <type_traits>
#include <vector>

#include "child/missing_modules.h"
#include "process_runner.h"
#include "test_files.h"
#include "tree/file_system.h"
#include "tree/marker_file.h"
#include "tree/tree_walk.h"
#include "tree/tree_security.h"
#include "tree/unpacker.h"
#include "import_patch.h"

// The launcher's code calls the file functions through this program's import address table, as the
// test's own code does. Pointing the entries at functions of the test's, only around the calls under
// test, shows every path the tree's code hands to the system, without a seam in the launcher.
extern "C" void* __imp_CreateFileW;
extern "C" void* __imp_CreateDirectoryW;
extern "C" void* __imp_GetFileAttributesW;
extern "C" void* __imp_GetFileAttributesExW;
extern "C" void* __imp_FindFirstFileExW;
extern "C" void* __imp_MoveFileExW;
extern "C" void* __imp_DeleteFileW;
extern "C" void* __imp_RemoveDirectoryW;
extern "C" void* __imp_SetFileAttributesW;

namespace {

const wchar_t* const identity = L"abcdefghijklmnopqrstuvwxyz";

std::vector<std::wstring> plainCalls;  // "<function> <path>" of every call that came without "\\?\"
std::vector<std::wstring> openedFiles;  // the path of every CreateFileW call
int loggedCalls;

void logPath(const char* function, LPCWSTR path) {
  ++loggedCalls;
  if (std::string(function) == "CreateFileW") openedFiles.push_back(path);
  if (std::wstring(path).rfind(L"\\\\?\\", 0) != 0) plainCalls.push_back(widen(function) + L" " + path);
}

decltype(&CreateFileW) systemCreateFile;
decltype(&CreateDirectoryW) systemCreateDirectory;
decltype(&GetFileAttributesW) systemGetFileAttributes;
decltype(&GetFileAttributesExW) systemGetFileAttributesEx;
decltype(&FindFirstFileExW) systemFindFirstFileEx;
decltype(&MoveFileExW) systemMoveFileEx;
decltype(&DeleteFileW) systemDeleteFile;
decltype(&RemoveDirectoryW) systemRemoveDirectory;
decltype(&SetFileAttributesW) systemSetFileAttributes;

HANDLE WINAPI loggedCreateFile(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE model) {
  logPath("CreateFileW", path);
  return systemCreateFile(path, access, sharing, security, disposition, flags, model);
}
BOOL WINAPI loggedCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  logPath("CreateDirectoryW", path);
  return systemCreateDirectory(path, security);
}
DWORD WINAPI loggedGetFileAttributes(LPCWSTR path) {
  logPath("GetFileAttributesW", path);
  return systemGetFileAttributes(path);
}
BOOL WINAPI loggedGetFileAttributesEx(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data) {
  logPath("GetFileAttributesExW", path);
  return systemGetFileAttributesEx(path, level, data);
}
HANDLE WINAPI loggedFindFirstFileEx(LPCWSTR path, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                                    LPVOID filter, DWORD flags) {
  logPath("FindFirstFileExW", path);
  return systemFindFirstFileEx(path, level, data, op, filter, flags);
}
BOOL WINAPI loggedMoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
  logPath("MoveFileExW", from);
  logPath("MoveFileExW", to);
  return systemMoveFileEx(from, to, flags);
}
BOOL WINAPI loggedDeleteFile(LPCWSTR path) {
  logPath("DeleteFileW", path);
  return systemDeleteFile(path);
}
BOOL WINAPI loggedRemoveDirectory(LPCWSTR path) {
  logPath("RemoveDirectoryW", path);
  return systemRemoveDirectory(path);
}
BOOL WINAPI loggedSetFileAttributes(LPCWSTR path, DWORD attributes) {
  logPath("SetFileAttributesW", path);
  return systemSetFileAttributes(path, attributes);
}

// Logs the file calls for as long as it lives.
struct FileCallLog {
  FileCallLog() {
    plainCalls.clear();
    openedFiles.clear();
    loggedCalls = 0;
    swap(true);
  }
  ~FileCallLog() { swap(false); }

  void swap(bool on) {
    auto hook = [on](void** entry, auto* original, void* replacement) {
      using Function = std::remove_reference_t<decltype(*original)>;
      if (on) {
        *original = reinterpret_cast<Function>(replaceImport(entry, replacement));
      } else {
        replaceImport(entry, reinterpret_cast<void*>(*original));
      }
    };
    hook(&__imp_CreateFileW, &systemCreateFile, reinterpret_cast<void*>(&loggedCreateFile));
    hook(&__imp_CreateDirectoryW, &systemCreateDirectory, reinterpret_cast<void*>(&loggedCreateDirectory));
    hook(&__imp_GetFileAttributesW, &systemGetFileAttributes, reinterpret_cast<void*>(&loggedGetFileAttributes));
    hook(&__imp_GetFileAttributesExW, &systemGetFileAttributesEx, reinterpret_cast<void*>(&loggedGetFileAttributesEx));
    hook(&__imp_FindFirstFileExW, &systemFindFirstFileEx, reinterpret_cast<void*>(&loggedFindFirstFileEx));
    hook(&__imp_MoveFileExW, &systemMoveFileEx, reinterpret_cast<void*>(&loggedMoveFileEx));
    hook(&__imp_DeleteFileW, &systemDeleteFile, reinterpret_cast<void*>(&loggedDeleteFile));
    hook(&__imp_RemoveDirectoryW, &systemRemoveDirectory, reinterpret_cast<void*>(&loggedRemoveDirectory));
    hook(&__imp_SetFileAttributesW, &systemSetFileAttributes, reinterpret_cast<void*>(&loggedSetFileAttributes));
  }
};

std::wstring extendedForm(const std::wstring& path) {
  return L"\\\\?\\" + path;
}

// A tree whose deepest file lies past MAX_PATH: Windows without long paths refuses such a path in its
// plain form. Made through the extended form, as the launcher makes its trees.
struct DeepTree {
  std::wstring root;
  std::wstring deepest;  // the directory that holds the deepest file
  explicit DeepTree(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root = std::wstring(temp) + L"korval-file-system-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
    CreateDirectoryW(extendedForm(root).c_str(), nullptr);
    deepest = root;
    while (deepest.size() < 600) {
      deepest += L"\\level-of-a-deep-tree";
      CreateDirectoryW(extendedForm(deepest).c_str(), nullptr);
    }
    writeWholeFile(extendedForm(root + L"\\top.txt"), {'t'});
    writeWholeFile(extendedForm(deepest + L"\\deep.txt"), {'d', 'e', 'e', 'p'});
  }
  ~DeepTree() { removeTreeByWalk(root.c_str()); }
};

}  // namespace

TEST(TreeFileCalls, EveryPathReachesTheSystemInTheExtendedLengthForm) {
  DeepTree tree(L"extended");
  {
    FileCallLog log;
    ASSERT_TRUE(writeTreeMarker(tree.root.c_str(), identity));
    EXPECT_TRUE(checkPersistentTree(tree.root.c_str(), identity));
    DWORD error = makeOwnerOnlyDirectory((tree.deepest + L"\\owner-only").c_str());
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(renameEntry((tree.deepest + L"\\owner-only").c_str(), (tree.deepest + L"\\renamed").c_str()), 0u);
    SetFileAttributesW(extendedForm(tree.deepest + L"\\deep.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(deleteDirectoryTree(tree.root.c_str(), nullptr));
    // The test's own call above is one of the logged ones; it is extended too.
    EXPECT_GT(loggedCalls, 20);
  }
  std::wstring plain;
  for (const std::wstring& call : plainCalls) plain += call + L"\n";
  EXPECT_TRUE(plainCalls.empty()) << narrow(plain);
}

// The scan that names the DLLs an entry lacks reads the entry, each of the tree's DLLs it reaches and
// every folder it searches (the system's too) through the same module. This program's own image is
// the entry, deep in the tree, and again kernel32.dll beside it, which it imports: the scan finds
// every import, that one in the tree and the rest in the system folder, and has nothing to name.
TEST(TreeFileCalls, TheScanForMissingDllsReadsTheTreeInTheExtendedLengthForm) {
  DeepTree tree(L"scan");
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring entry = tree.deepest + L"\\entry.dll";
  std::wstring imported = tree.deepest + L"\\kernel32.dll";
  ASSERT_TRUE(CopyFileW(self, extendedForm(entry).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(self, extendedForm(imported).c_str(), FALSE));
  char text[8192];
  {
    FileCallLog log;
    describeLoadFailure(tree.root.c_str(), entry.c_str(), ERROR_MOD_NOT_FOUND, text, sizeof text);
  }
  EXPECT_EQ(std::string(text), "Entry library: '" + narrow(entry) + "'.");
  std::wstring plain;
  for (const std::wstring& call : plainCalls) plain += call + L"\n";
  EXPECT_TRUE(plainCalls.empty()) << narrow(plain);
  // Both images were read: the entry, and the tree's DLL under the name that the entry imports it by.
  auto opened = [](const std::wstring& path) {
    for (const std::wstring& file : openedFiles) {
      if (CompareStringOrdinal(file.c_str(), -1, extendedForm(path).c_str(), -1, TRUE) == CSTR_EQUAL) return true;
    }
    return false;
  };
  EXPECT_TRUE(opened(entry));
  EXPECT_TRUE(opened(imported));
}

TEST(TreeWalk, RemovesReadOnlyFilesAndDirectoriesAtAnyDepth) {
  DeepTree tree(L"read-only");
  SetFileAttributesW(extendedForm(tree.deepest + L"\\deep.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(extendedForm(tree.deepest).c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(extendedForm(tree.root + L"\\top.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(removeTreeByWalk(tree.root.c_str()));
  EXPECT_FALSE(existsAt(tree.root.c_str()));
}

TEST(TreeWalk, ListsFilesWithTheirSizesBelowADeepRoot) {
  DeepTree tree(L"listing");
  struct Seen {
    std::vector<std::wstring> names;
    std::vector<uint64_t> sizes;
    int directories = 0;
  } seen;
  TreeVisitor visitor = {
      [](const wchar_t* path, size_t rootLength, uint64_t size, unsigned long, unsigned long, void* context) {
        auto& s = *static_cast<Seen*>(context);
        s.names.push_back(path + rootLength + 1);
        s.sizes.push_back(size);
        return true;
      },
      [](const wchar_t*, void* context) {
        ++static_cast<Seen*>(context)->directories;
        return true;
      },
      true};
  ASSERT_TRUE(walkTree(tree.root.c_str(), visitor, &seen));
  ASSERT_EQ(seen.names.size(), 2u);
  EXPECT_EQ(seen.names[0], L"top.txt");
  EXPECT_EQ(seen.sizes[0], 1u);
  EXPECT_EQ(seen.names[1], tree.deepest.substr(tree.root.size() + 1) + L"\\deep.txt");
  EXPECT_EQ(seen.sizes[1], 4u);
  EXPECT_EQ(static_cast<size_t>(seen.directories), 1 + (tree.deepest.size() - tree.root.size()) / 21);
}

TEST(RetryPolicy, RetriesOnlySharingAndAccessViolationsAndOnlyAsOftenAsAllowed) {
  struct Case {
    DWORD error;
    int attempt;
    int retries;
    bool retried;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, 0, busyRetries, true},
      {ERROR_ACCESS_DENIED, busyRetries - 1, busyRetries, true},
      {ERROR_ACCESS_DENIED, busyRetries, busyRetries, false},
      {ERROR_SHARING_VIOLATION, 0, 0, false},  // a caller that must not wait
      {ERROR_FILE_NOT_FOUND, 0, busyRetries, false},
      {ERROR_ALREADY_EXISTS, 0, busyRetries, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryWhileBusy(c.error, c.attempt, c.retries), c.retried)
        << "error " << c.error << ", attempt " << c.attempt << " of " << c.retries;
  }
}

TEST(OwnedHandle, ClosesWhenItGoesAndHandsOnWhatItReleases) {
  DeepTree tree(L"handle");
  std::wstring file = tree.root + L"\\top.txt";
  {
    // Held without FILE_SHARE_DELETE: the file cannot go while the handle lives.
    OwnedHandle held = openFileAt(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    OwnedHandle moved = std::move(held);
    EXPECT_FALSE(held.valid());
    EXPECT_TRUE(moved.valid());
  }
  OwnedHandle again = openFileAt(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
  HANDLE raw = again.release();
  EXPECT_FALSE(again.valid());
  EXPECT_TRUE(CloseHandle(raw));
  EXPECT_TRUE(DeleteFileW(file.c_str()));
}
