// The persistent tree's marker and check, and the tree deletion, on trees made by the test. The whole
// persistent start (locks, staging, repair, retirement) is tested end to end in tests/e2e/persistent/.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "process_runner.h"
#include "test_files.h"
#include "tree/marker_file.h"
#include "tree/tree_security.h"
#include "tree/tree_walk.h"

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

// A tree of enough files that the check spreads them over threads: a fault is found in whichever
// part it lies, the first, a middle or the last file of the marker, and so is a marker whose end line
// counts other than its lines.
TEST(PersistentTreeMarker, CheckOfAManyFileTreeFindsAFaultWhereverItLies) {
  std::wstring root = scratchPath(L"many");
  removeTree(root);
  CreateDirectoryW(root.c_str(), nullptr);
  for (int d = 0; d < 20; ++d) {
    std::wstring directory = root + L"\\d" + std::to_wstring(d);
    CreateDirectoryW(directory.c_str(), nullptr);
    for (int f = 0; f < 60; ++f) writeText(directory + L"\\f" + std::to_wstring(f) + L".bin", std::string(f % 7, 'x'));
  }
  ASSERT_TRUE(writeTreeMarker(root.c_str(), identity));
  EXPECT_TRUE(checkPersistentTree(root.c_str(), identity));

  std::string marker = readText(root + L"\\.korval-onefile-tree");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = marker.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(marker.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 1202u);
  for (size_t line : {size_t{1}, size_t{600}, size_t{1200}}) {
    std::wstring file = root + L"\\" + widen(lines[line].substr(lines[line].find(' ') + 1));
    SCOPED_TRACE(lines[line]);
    std::string original = readText(file);
    writeText(file, original + "y");
    EXPECT_FALSE(checkPersistentTree(root.c_str(), identity)) << "resized";
    DeleteFileW(file.c_str());
    EXPECT_FALSE(checkPersistentTree(root.c_str(), identity)) << "missing";
    writeText(file, original);
    EXPECT_TRUE(checkPersistentTree(root.c_str(), identity));
  }
  for (const char* end : {"end 1199\n", "end 1201\n", "end 1200\nend 1200\n", "end 1200"}) {
    SCOPED_TRACE(end);
    writeText(root + L"\\.korval-onefile-tree", marker.substr(0, marker.rfind("end ")) + end);
    EXPECT_FALSE(checkPersistentTree(root.c_str(), identity));
  }
  writeText(root + L"\\.korval-onefile-tree", marker);
  EXPECT_TRUE(checkPersistentTree(root.c_str(), identity));
  removeTree(root);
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

// Who may write a persistent tree, read from its security descriptor: only the user, SYSTEM and the
// administrators (and CREATOR OWNER, for what is created below) may hold a right that writes. Wine
// shows a file's security as its Unix permissions, so only descriptors made in memory show the
// other cases.
TEST(PersistentTreeTrust, OnlyTheUserSystemAndAdministratorsMayWrite) {
  const std::wstring user = L"S-1-5-21-1-2-3-1001";
  const std::wstring other = L"S-1-5-21-1-2-3-1002";
  struct Case {
    const char* what;
    std::wstring descriptor;  // SDDL; {U} stands for the user, {X} for another user
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the user alone, as the launcher makes it", L"O:{U}D:P(A;OICI;FA;;;{U})", true},
      {"the user, SYSTEM and the administrators", L"O:BAD:(A;OICI;FA;;;{U})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"everyone may read and run", L"O:{U}D:(A;OICI;FA;;;{U})(A;OICI;0x1200a9;;;WD)", true},
      {"everyone is denied writing", L"O:{U}D:(A;OICI;FA;;;{U})(D;OICI;FA;;;WD)", true},
      {"CREATOR OWNER, inherited below only", L"O:{U}D:(A;OICI;FA;;;{U})(A;OICIIO;FA;;;CO)", true},
      {"an empty DACL", L"O:{U}D:P", true},
      {"everyone may write", L"O:{U}D:(A;OICI;FA;;;{U})(A;OICI;FA;;;WD)", false},
      {"the users may add files", L"O:{U}D:(A;OICI;FA;;;{U})(A;OICI;0x1200ab;;;BU)", false},
      {"authenticated users may add folders", L"O:{U}D:(A;OICI;FA;;;{U})(A;CI;0x4;;;AU)", false},
      {"the users have generic write", L"O:{U}D:(A;OICI;FA;;;{U})(A;OICIIO;GW;;;BU)", false},
      {"another user may change the DACL", L"O:{U}D:(A;OICI;FA;;;{U})(A;;WD;;;{X})", false},
      {"another user may delete children", L"O:{U}D:(A;OICI;FA;;;{U})(A;;0x40;;;{X})", false},
      {"another user owns it", L"O:{X}D:P(A;OICI;FA;;;{U})", false},
      {"no DACL at all", L"O:{U}", false},
  };
  PSID userSid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(user.c_str(), &userSid));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring text = c.descriptor;
    for (auto [token, sid] : {std::pair{L"{U}", &user}, std::pair{L"{X}", &other}}) {
      for (size_t at; (at = text.find(token)) != std::wstring::npos;) text.replace(at, 3, *sid);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << narrow(text) << " error " << GetLastError();
    EXPECT_EQ(onlyTrustedMayWrite(descriptor, userSid), c.trusted) << narrow(text);
    LocalFree(descriptor);
  }

  // Two that Wine's reading of SDDL cannot make (it gives an empty DACL for NO_ACCESS_CONTROL and
  // refuses object entries), made with the functions instead.
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, userSid, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_FALSE(onlyTrustedMayWrite(&descriptor, userSid)) << "a null DACL";

  alignas(DWORD) unsigned char aclBytes[512];
  ACL* acl = reinterpret_cast<ACL*>(aclBytes);
  PSID users = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  GUID objectType = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION_DS));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, userSid));
  // The entry by hand: header, rights, flags, the object type and then the SID, where the inherited
  // object type would be had its flag been set.
  alignas(DWORD) unsigned char entry[sizeof(ACCESS_ALLOWED_OBJECT_ACE) + SECURITY_MAX_SID_SIZE] = {};
  auto object = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry);
  object->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  object->Mask = FILE_ADD_FILE;
  object->Flags = ACE_OBJECT_TYPE_PRESENT;
  object->ObjectType = objectType;
  ASSERT_TRUE(CopySid(SECURITY_MAX_SID_SIZE, &object->InheritedObjectType, users));
  object->Header.AceSize = static_cast<WORD>(offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + GetLengthSid(users));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry, object->Header.AceSize));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  EXPECT_FALSE(onlyTrustedMayWrite(&descriptor, userSid)) << "an object entry that lets the users add files";
  LocalFree(users);
  LocalFree(userSid);
}
