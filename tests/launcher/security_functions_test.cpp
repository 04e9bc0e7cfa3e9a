// The security functions bound from ntdll stand in for ADVAPI32's under the same names, so they must
// answer as ADVAPI32's do where the ntdll functions behind them differ from Win32: the length asked
// for when a buffer is too small, the BOOL flags that ntdll writes as single bytes, the errors, and
// the few well-known SIDs. This program can ask ADVAPI32 itself and compare. What the tree's checks
// make of the answers is tested in tests/launcher/tree/persistent_tree_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "base/security_functions.h"
#include "process_runner.h"

namespace {

// ADVAPI32's own functions, imported by this program, in the shape of the launcher's.
const SecurityFunctions win32 = {
    .OpenProcessToken = ::OpenProcessToken,
    .GetTokenInformation = ::GetTokenInformation,
    .InitializeAcl = ::InitializeAcl,
    .AddAccessAllowedAceEx = ::AddAccessAllowedAceEx,
    .InitializeSecurityDescriptor = ::InitializeSecurityDescriptor,
    .SetSecurityDescriptorDacl = ::SetSecurityDescriptorDacl,
    .SetSecurityDescriptorControl = ::SetSecurityDescriptorControl,
    .GetFileSecurityW = ::GetFileSecurityW,
    .GetSecurityDescriptorOwner = ::GetSecurityDescriptorOwner,
    .GetSecurityDescriptorDacl = ::GetSecurityDescriptorDacl,
    .GetAce = ::GetAce,
    .EqualSid = ::EqualSid,
    .IsWellKnownSid = ::IsWellKnownSid,
};

std::wstring scratchPath(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"korval-security-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "(not a SID)";
  std::string result = narrow(text);
  LocalFree(text);
  return result;
}

std::string hex(const unsigned char* bytes, DWORD count) {
  std::string text;
  for (DWORD i = 0; i < count; ++i) {
    const char digits[] = "0123456789abcdef";
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// One call that fills a buffer of a given size, told as the result, the error on failure, the length
// reported and, on success, what the buffer holds (without the pointers a token's answer holds).
struct SizedCall {
  const char* what;
  BOOL (*call)(const SecurityFunctions& api, void* buffer, DWORD size, DWORD* length);
  std::string (*content)(const void* buffer, DWORD length);
};

std::string runSized(const SizedCall& c, const SecurityFunctions& api, DWORD size) {
  alignas(8) unsigned char buffer[4096];
  DWORD length = 0xdeadbeef;
  SetLastError(0);
  if (!c.call(api, buffer, size, &length)) {
    DWORD error = GetLastError();
    return "FALSE error " + std::to_string(error) + " length " + std::to_string(length);
  }
  return "TRUE length " + std::to_string(length) + " " + c.content(buffer, length);
}

}  // namespace

TEST(SecurityFunctions, TooSmallBuffersFailAndTellTheLengthAsWin32Does) {
  const std::wstring directory = scratchPath(L"directory");
  const std::wstring file = directory + L"\\file.txt";
  CreateDirectoryW(directory.c_str(), nullptr);
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);
  static std::wstring path;  // the row functions below are plain function pointers

  auto tokenUser = [](const SecurityFunctions& api, void* buffer, DWORD size, DWORD* length) -> BOOL {
    HANDLE token = nullptr;
    if (!api.OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    BOOL ok = api.GetTokenInformation(token, TokenUser, buffer, size, length);
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return ok;
  };
  auto userSid = [](const void* buffer, DWORD) { return sidText(static_cast<const TOKEN_USER*>(buffer)->User.Sid); };
  auto fileSecurity = [](const SecurityFunctions& api, void* buffer, DWORD size, DWORD* length) -> BOOL {
    return api.GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer, size,
                                length);
  };
  auto descriptorBytes = [](const void* buffer, DWORD length) {
    return hex(static_cast<const unsigned char*>(buffer), length);
  };
  const SizedCall token = {"the token's user", tokenUser, userSid};
  const SizedCall security = {"a file's owner and DACL", fileSecurity, descriptorBytes};

  struct Case {
    const SizedCall& call;
    std::wstring path;
  };
  const std::vector<Case> cases = {{token, L""}, {security, directory}, {security, file}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call.what) + " " + narrow(c.path));
    path = c.path;
    std::string none = runSized(c.call, win32, 0);
    DWORD needed = 0;
    ASSERT_EQ(sscanf(none.c_str(), "FALSE error 122 length %lu", &needed), 1) << none;
    ASSERT_GT(needed, 1u);
    for (DWORD size : {DWORD(0), DWORD(1), needed - 1, needed}) {
      EXPECT_EQ(runSized(c.call, *securityFunctions(), size), runSized(c.call, win32, size)) << "a buffer of " << size;
    }
  }

  path = directory + L"\\missing";
  std::string missing = runSized(security, *securityFunctions(), 4096);
  EXPECT_EQ(missing.rfind("FALSE error 2 ", 0), 0u) << missing;
  EXPECT_EQ(missing, runSized(security, win32, 4096));
  DeleteFileW(file.c_str());
  RemoveDirectoryW(directory.c_str());
}

// ntdll's errors reach GetLastError() as the Win32 functions' do.
TEST(SecurityFunctions, FailuresSetTheErrorsWin32Sets) {
  struct Case {
    const char* what;
    BOOL (*call)(const SecurityFunctions& api);
    DWORD error;
  };
  const Case cases[] = {
      {"an ACL too small for its header",
       [](const SecurityFunctions& api) {
         alignas(DWORD) unsigned char bytes[4];
         return api.InitializeAcl(reinterpret_cast<ACL*>(bytes), sizeof bytes, ACL_REVISION);
       },
       ERROR_INSUFFICIENT_BUFFER},
      {"an entry that does not fit into the ACL",
       [](const SecurityFunctions& api) {
         alignas(DWORD) unsigned char bytes[sizeof(ACL) + 4];
         ACL* acl = reinterpret_cast<ACL*>(bytes);
         if (!api.InitializeAcl(acl, sizeof bytes, ACL_REVISION)) return TRUE;
         SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
         PSID everyone = nullptr;
         AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
         BOOL ok = api.AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, everyone);
         DWORD error = GetLastError();
         FreeSid(everyone);
         SetLastError(error);
         return ok;
       },
       ERROR_ALLOTTED_SPACE_EXCEEDED},
      {"an entry past the ACL's end",
       [](const SecurityFunctions& api) {
         alignas(DWORD) unsigned char bytes[64];
         ACL* acl = reinterpret_cast<ACL*>(bytes);
         void* ace = nullptr;
         if (!api.InitializeAcl(acl, sizeof bytes, ACL_REVISION)) return TRUE;
         return api.GetAce(acl, 0, &ace);
       },
       ERROR_INVALID_PARAMETER},
      {"a descriptor of an unknown revision",
       [](const SecurityFunctions& api) {
         SECURITY_DESCRIPTOR descriptor;
         return api.InitializeSecurityDescriptor(&descriptor, 7);
       },
       ERROR_UNKNOWN_REVISION},
      {"the token of no process",
       [](const SecurityFunctions& api) {
         HANDLE token = nullptr;
         return api.OpenProcessToken(nullptr, TOKEN_QUERY, &token);
       },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.call(*securityFunctions()));
    DWORD error = GetLastError();
    EXPECT_EQ(error, c.error);
    SetLastError(0);
    EXPECT_FALSE(c.call(win32));
    EXPECT_EQ(error, GetLastError()) << "as ADVAPI32 says";
  }
}

// API oddity: ntdll writes the descriptor's flags as single bytes where Win32 hands out BOOLs; each
// must come back whole, whatever the BOOL held before.
TEST(SecurityFunctions, DescriptorFlagsComeBackAsWholeBools) {
  const SecurityFunctions& api = *securityFunctions();
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(api.InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  const BOOL stale = 0x01010100;
  BOOL present = stale;
  BOOL defaulted = stale;
  ACL* dacl = nullptr;
  ASSERT_TRUE(api.GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(present, FALSE) << "no DACL yet";
  EXPECT_EQ(defaulted, FALSE);
  PSID owner = reinterpret_cast<PSID>(1);
  defaulted = stale;
  ASSERT_TRUE(api.GetSecurityDescriptorOwner(&descriptor, &owner, &defaulted));
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(defaulted, FALSE);

  alignas(DWORD) unsigned char bytes[64];
  ACL* empty = reinterpret_cast<ACL*>(bytes);
  ASSERT_TRUE(api.InitializeAcl(empty, sizeof bytes, ACL_REVISION));
  ASSERT_TRUE(api.SetSecurityDescriptorDacl(&descriptor, TRUE, empty, TRUE));
  ASSERT_TRUE(api.SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  present = stale;
  defaulted = stale;
  ASSERT_TRUE(api.GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(present, TRUE);
  EXPECT_EQ(defaulted, TRUE);
  EXPECT_EQ(dacl, empty);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(&descriptor, &control, &revision));
  EXPECT_EQ(control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED),
            SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED);
}

// Only the three types the tree's checks ask for are known; each must pick out its SID alone, as
// ADVAPI32 does, and any other type answers FALSE.
TEST(SecurityFunctions, IsWellKnownSidKnowsSystemAdministratorsAndCreatorOwner) {
  const wchar_t* const sids[] = {
      L"S-1-5-18",     L"S-1-5-32-544",        L"S-1-3-0",  L"S-1-1-0",           L"S-1-5-32-545",
      L"S-1-5-19",     L"S-1-3-1",             L"S-1-5-17", L"S-1-5-21-1-2-3-544", L"S-1-5-21-1-2-3-1001",
      L"S-1-5-32-544-0",
  };
  const WELL_KNOWN_SID_TYPE known[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid};
  const SecurityFunctions& api = *securityFunctions();
  int matches = 0;
  for (const wchar_t* text : sids) {
    SCOPED_TRACE(narrow(text));
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &sid));
    for (WELL_KNOWN_SID_TYPE type : known) {
      BOOL is = api.IsWellKnownSid(sid, type);
      EXPECT_EQ(is != FALSE, ::IsWellKnownSid(sid, type) != FALSE) << "type " << type;
      matches += is != FALSE;
    }
    EXPECT_FALSE(api.IsWellKnownSid(sid, WinWorldSid)) << "a type it does not know";
    LocalFree(sid);
  }
  EXPECT_EQ(matches, 3);
}
