// The extended-length form that every file-system call on the unpacked tree gets. Under Wine a plain
// path of any length works, so this is where the form of those calls' paths is checked: the system's
// MAX_PATH limit that it lifts on Windows cannot be shown here.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/process_state.h"
#include "tree/long_path.h"
#include "scenario.h"

namespace {

std::wstring extended(const std::wstring& path, size_t capacity = 40000) {
  std::wstring buffer(capacity, L'#');
  toExtendedLengthPath(path.c_str(), buffer.data(), capacity);
  return buffer.c_str();
}

}  // namespace

TEST(ExtendedLengthPath, AbsolutePathsGainThePrefixOthersStayAsGiven) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\Users\\me\\AppData\\Local\\Temp\\onefile_1_2_3", L"\\\\?\\C:\\Users\\me\\AppData\\Local\\Temp\\onefile_1_2_3"},
      {L"z:\\tmp", L"\\\\?\\z:\\tmp"},
      {L"C:\\", L"\\\\?\\C:\\"},
      // The system turns forward slashes into backslashes in a plain path, but not in an extended one.
      {L"C:\\t\\onefile_1\\lib/site/x.py", L"\\\\?\\C:\\t\\onefile_1\\lib\\site\\x.py"},
      {L"C:/t/x", L"\\\\?\\C:\\t\\x"},
      // A share: the two leading separators give way to UNC.
      {L"\\\\server\\share\\temp\\onefile_1", L"\\\\?\\UNC\\server\\share\\temp\\onefile_1"},
      {L"//server/share/x", L"\\\\?\\UNC\\server\\share\\x"},
      // Already extended, or a device path: nothing to add, and no slash is touched.
      {L"\\\\?\\C:\\t\\x", L"\\\\?\\C:\\t\\x"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\?\\Volume{0b1c}\\a/b", L"\\\\?\\Volume{0b1c}\\a/b"},
      {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
      {L"//?/C:/x", L"//?/C:/x"},
      // Not absolute: the system resolves these against the current directory or drive, as given.
      {L"relative\\x", L"relative\\x"},
      {L"\\rooted\\x", L"\\rooted\\x"},
      {L"C:relative", L"C:relative"},
      {L"C:", L"C:"},
      {L"", L""},
      {L"\\\\", L"\\\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extended(c.path), c.expected) << "path: " << narrow(c.path);
  }
}

// The paths the unpacker builds: the target directory, a backslash, a record name. Deep names keep
// every unit, up to the longest record path the launcher has room for.
TEST(ExtendedLengthPath, DeepRecordPathsKeepEveryUnit) {
  std::wstring target = L"C:\\Users\\me\\AppData\\Local\\Temp\\onefile_4242_123456_abcdefghijk";
  for (size_t length : {259u, 260u, 300u, 600u, 4095u}) {
    std::wstring path = target;
    while (path.size() < length) path += path.size() % 61 == 0 ? L'\\' : L'n';
    path.back() = L'x';
    EXPECT_EQ(extended(path), L"\\\\?\\" + path) << length;
  }
  std::wstring longest(pathCapacity - 1, L'n');
  longest[0] = L'C';
  longest[1] = L':';
  longest[2] = L'\\';
  EXPECT_EQ(extended(longest, pathCapacity + extendedLengthGrowth), L"\\\\?\\" + longest);
  std::wstring share = L"\\\\s" + std::wstring(pathCapacity - 4, L'n');
  EXPECT_EQ(extended(share, pathCapacity + extendedLengthGrowth), L"\\\\?\\UNC\\s" + share.substr(3));
}

SCENARIO(extendOverflowingPath) {
  wchar_t buffer[8];
  toExtendedLengthPath(L"C:\\abc", buffer, 8);  // "\\?\C:\abc" needs 10 units
  return 0;
}

TEST(ExtendedLengthPath, AResultThatDoesNotFitAborts) {
  ProcessResult r = runScenario("extendOverflowingPath");
  EXPECT_EQ(r.exitCode, abortExitStatus);
}
