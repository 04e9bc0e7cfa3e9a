// The persistent tree's marker and check, and the tree deletion, on trees made by the test. The whole
// persistent start (locks, staging, repair, retirement) is tested end to end in tests/e2e/persistent/.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "payload/persistent_tree.h"
#include "payload/tree_walk.h"
#include "process_runner.h"
#include "test_files.h"

namespace {

const wchar_t* const identity = L"abcdefghijklmnopqrstuvwxyz";

std::wstring scratchPath(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"korval-persistent-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

void writeText(const std::wstring& path, const std::string& text) {
  writeWholeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string readText(const std::wstring& path) {
  std::vector<uint8_t> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A tree with files at several depths, an empty file and names beyond ASCII.
struct SampleTree {
  std::wstring root;
  explicit SampleTree(const wchar_t* name) : root(scratchPath(name)) {
    removeTree(root);
    for (const wchar_t* directory : {L"", L"\\lib", L"\\lib\\deep", L"\\lib\\deep\\er", L"\\donn\u00e9es", L"\\zz"}) {
      CreateDirectoryW((root + directory).c_str(), nullptr);
    }
    writeText(root + L"\\app.dll", "entry");
    writeText(root + L"\\lib\\a.dll", "aa");
    writeText(root + L"\\lib\\deep\\er\\leaf.txt", "leaf");
    writeText(root + L"\\lib\\z.dll", "zzz");
    writeText(root + L"\\donn\u00e9es\\\u00e9t\u00e9 \U0001F600.txt", "summer");
    writeText(root + L"\\zz\\empty.bin", "");
    writeText(root + L"\\readme.txt", "read me");
  }
  ~SampleTree() { removeTree(root); }
  std::wstring marker() const { return root + L"\\.korval-onefile-tree"; }
};

}  // namespace

TEST(PersistentTreeMarker, ListsEveryFileOnceWithEachDirectoryTogether) {
  SampleTree tree(L"marker");
  ASSERT_TRUE(writeTreeMarker(tree.root.c_str(), identity));
  std::string marker = readText(tree.marker());

  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = marker.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(marker.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 3u) << marker;
  EXPECT_EQ(lines.front(), "korval-onefile tree abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(lines.back(), "end 7");
  EXPECT_EQ(marker.back(), '\n');
  std::set<std::string> files;
  std::set<std::string> finishedDirectories;
  std::string directory = "(none)";
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string name = lines[i].substr(lines[i].find(' ') + 1);
    files.insert(lines[i]);
    size_t slash = name.rfind('\\');
    std::string here = slash == std::string::npos ? "" : name.substr(0, slash);
    if (here != directory) {
      EXPECT_TRUE(finishedDirectories.insert(directory).second || directory == "(none)");
      EXPECT_EQ(finishedDirectories.count(here), 0u) << "the files of '" << here << "' are not together";
      directory = here;
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{"5 app.dll", "7 readme.txt", "2 lib\\a.dll", "3 lib\\z.dll",
                                          "4 lib\\deep\\er\\leaf.txt", "0 zz\\empty.bin",
                                          "6 donn\xc3\xa9" "es\\\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80.txt"}));
}

TEST(PersistentTreeMarker, CheckNeedsTheIdentityAndEveryListedFileWithItsSize) {
  SampleTree tree(L"check");
  ASSERT_TRUE(writeTreeMarker(tree.root.c_str(), identity));
  EXPECT_TRUE(checkPersistentTree(tree.root.c_str(), identity));
  EXPECT_FALSE(checkPersistentTree(tree.root.c_str(), L"abcdefghijklmnopqrstuvwxy2"));

  // What the application writes into its own tree (caches, logs) is no damage.
  writeText(tree.root + L"\\lib\\deep\\cache.bin", "written at run time");
  EXPECT_TRUE(checkPersistentTree(tree.root.c_str(), identity));

  struct Case {
    const wchar_t* file;
    const char* damaged;  // nullptr: deleted
  };
  for (const Case& c : {Case{L"\\donn\u00e9es\\\u00e9t\u00e9 \U0001F600.txt", nullptr}, Case{L"\\lib\\z.dll", "zz"},
                        Case{L"\\zz\\empty.bin", "x"}, Case{L"\\app.dll", "ENTRY"}}) {
    SCOPED_TRACE(narrow(c.file));
    std::string original = readText(tree.root + c.file);
    if (c.damaged == nullptr) {
      DeleteFileW((tree.root + c.file).c_str());
    } else {
      writeText(tree.root + c.file, c.damaged);
    }
    // Same size, other content ("ENTRY"): not looked at, as no content ever is.
    EXPECT_EQ(checkPersistentTree(tree.root.c_str(), identity), c.damaged != nullptr && strlen(c.damaged) == original.size());
    writeText(tree.root + c.file, original);
    EXPECT_TRUE(checkPersistentTree(tree.root.c_str(), identity));
  }
}

TEST(TreeDeletion, RemovesEverythingReadOnlyIncludedAndStopsWhenTold) {
  SampleTree tree(L"delete");
  SetFileAttributesW((tree.root + L"\\lib\\a.dll").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW((tree.root + L"\\zz").c_str(), FILE_ATTRIBUTE_READONLY);
  volatile long stop = 1;
  EXPECT_FALSE(deleteDirectoryTree(tree.root.c_str(), &stop));
  EXPECT_TRUE(GetFileAttributesW((tree.root + L"\\app.dll").c_str()) != INVALID_FILE_ATTRIBUTES ||
              GetFileAttributesW((tree.root + L"\\readme.txt").c_str()) != INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(deleteDirectoryTree(tree.root.c_str(), nullptr));
  EXPECT_EQ(GetFileAttributesW(tree.root.c_str()), INVALID_FILE_ATTRIBUTES);
}
