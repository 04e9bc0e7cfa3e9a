// The security of a file or directory as the tests look at it: read by the probe inside a running
// launcher's tree and printed as "security.*" lines, or read by a test program directly; and the one
// check that a tree (or its folder, or its lock file) is its user's alone. Header-only, so that the
// probe, an entry library, can share it with the test programs.
#pragma once

#include <windows.h>

#include <sddl.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "wine.h"

struct SecurityReport {
  bool read = false;           // false: the security could not be read (the rest is empty)
  bool protectedDacl = false;  // SE_DACL_PROTECTED: nothing inherited from the parent
  std::string owner;           // the owner's SID, "S-1-..."
  std::vector<std::string> entries;  // each DACL entry, "<type>;<flags>;<mask>;<SID>", numbers in hexadecimal
};

inline std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "(none)";
  std::string narrow;
  for (const wchar_t* unit = text; *unit != 0; ++unit) narrow += static_cast<char>(*unit);  // SIDs are ASCII
  LocalFree(text);
  return narrow;
}

inline std::string processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "(none)";
  union {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD length = 0;
  bool got = GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &length);
  CloseHandle(token);
  return got ? sidText(buffer.user.User.Sid) : "(none)";
}

inline SecurityReport readSecurity(const std::wstring& path) {
  SecurityReport report;
  DWORD needed = 0;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  GetFileSecurityW(path.c_str(), what, nullptr, 0, &needed);
  std::vector<unsigned char> descriptor(needed);
  if (needed == 0 || !GetFileSecurityW(path.c_str(), what, descriptor.data(), needed, &needed)) return report;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ACL* dacl = nullptr;
  if (!GetSecurityDescriptorControl(descriptor.data(), &control, &revision) ||
      !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted)) {
    return report;
  }
  report.read = true;
  report.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  report.owner = sidText(owner);
  if (!present || dacl == nullptr) {
    report.entries.push_back("null DACL");
    return report;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    char numbers[64];
    snprintf(numbers, sizeof numbers, "%x;%x;%lx;", ace->Header.AceType, ace->Header.AceFlags, ace->Mask);
    bool hasSid = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE || ace->Header.AceType == ACCESS_DENIED_ACE_TYPE;
    report.entries.push_back(numbers + (hasSid ? sidText(&ace->SidStart) : std::string("(object entry)")));
  }
  return report;
}

// Empty when the security is the launcher's owner-only kind for user: one entry, granting user full
// control (to everything below too, for a directory), nothing from the parent; otherwise what is wrong.
// Wine keeps no security of its own for files: it shows the Unix permissions, always with an entry
// for SYSTEM, without the protection flag, and with an entry for Everyone when others may read or
// write. Under Wine the SYSTEM entry and a missing flag are therefore accepted.
inline std::string whyNotUsersAlone(bool protectedDacl, const std::vector<std::string>& entries,
                                    const std::string& user, bool directory) {
  bool wine = runningUnderWine();
  std::string problems;
  if (!protectedDacl && !wine) problems += "the DACL is not protected; ";
  bool userHasAll = false;
  for (const std::string& entry : entries) {
    std::string sid = entry.substr(entry.rfind(';') + 1);
    if (sid == user) {
      unsigned type = 0, flags = 0;
      unsigned long mask = 0;
      sscanf(entry.c_str(), "%x;%x;%lx;", &type, &flags, &mask);
      const unsigned inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
      userHasAll = userHasAll || (type == ACCESS_ALLOWED_ACE_TYPE && (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
                                  (!directory || (flags & inherited) == inherited));
    } else if (!(wine && sid == "S-1-5-18")) {
      problems += "an entry for someone else: " + entry + "; ";
    }
  }
  if (!userHasAll) problems += "no inherited full-control entry for the user " + user + "; ";
  return problems;
}

inline std::string whyNotUsersAlone(const SecurityReport& report, const std::string& user, bool directory) {
  if (!report.read) return "the security could not be read";
  return whyNotUsersAlone(report.protectedDacl, report.entries, user, directory);
}
