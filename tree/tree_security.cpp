#include "tree/tree_security.h"

#include "base/fatal.h"
#include "base/security_functions.h"
#include "tree/file_system.h"

namespace {

// The owner-only security, made once by makeOwnerOnlySecurity: a DACL with one entry for the
// process's user. Written inside the one-time initialisation only; read-only afterwards.
INIT_ONCE ownerOnlyMade = INIT_ONCE_STATIC_INIT;
SECURITY_DESCRIPTOR ownerOnlyDescriptor;
union {
  ACL acl;
  unsigned char bytes[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
} ownerOnlyAcl;

BOOL CALLBACK makeOwnerOnlySecurity(INIT_ONCE*, void*, void**) {
  const SecurityFunctions* api = securityFunctions();
  if (api == nullptr) failWithSystemError("Error, couldn't unpack file to target path.", GetLastError());
  PSID user = processUser();
  if (user == nullptr) failWithSystemError("Error, couldn't unpack file to target path.", GetLastError());
  // Explicit rights rather than GENERIC_ALL: the system splits an inherited entry with generic rights
  // into a mapped one and an inherit-only copy; FILE_ALL_ACCESS reads the same on every object below.
  if (!api->InitializeAcl(&ownerOnlyAcl.acl, sizeof ownerOnlyAcl, ACL_REVISION) ||
      !api->AddAccessAllowedAceEx(&ownerOnlyAcl.acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                  FILE_ALL_ACCESS, user) ||
      !api->InitializeSecurityDescriptor(&ownerOnlyDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !api->SetSecurityDescriptorDacl(&ownerOnlyDescriptor, TRUE, &ownerOnlyAcl.acl, FALSE) ||
      // Protected: the parent folder's inheritable entries (every user's "create folders" in the
      // system's temporary folder) are not added to the new object's.
      !api->SetSecurityDescriptorControl(&ownerOnlyDescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    failWithSystemError("Error, couldn't unpack file to target path.", GetLastError());
  }
  return TRUE;
}

}  // namespace

SECURITY_DESCRIPTOR* ownerOnlySecurity() {
  InitOnceExecuteOnce(&ownerOnlyMade, makeOwnerOnlySecurity, nullptr, nullptr);
  return &ownerOnlyDescriptor;
}

PSID ownerOnlyUser() {
  InitOnceExecuteOnce(&ownerOnlyMade, makeOwnerOnlySecurity, nullptr, nullptr);
  // Read by then: the security's making ends the process when it cannot be.
  return processUser();
}

DWORD makeOwnerOnlyDirectory(const wchar_t* path) {
  SECURITY_ATTRIBUTES security = {sizeof security, ownerOnlySecurity(), FALSE};
  return createDirectoryAt(path, &security);
}

namespace {

// Rights that change a directory's content or its security: with any of them, another user could put
// a library into the tree or give themselves the rest.
constexpr DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                              FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Up to the largest owner and DACL a descriptor can hold (an ACL's size is 16 bits). Main thread only.
alignas(8) unsigned char treeSecurity[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 2 * SECURITY_MAX_SID_SIZE + 65536];

// SYSTEM and the administrators can take any file of the machine anyway; CREATOR OWNER stands, in an
// entry that the folder's new objects inherit, for whoever creates one, who could write the folder.
bool isTrustedWriter(const SecurityFunctions* api, PSID sid, PSID user) {
  return api->EqualSid(sid, user) || api->IsWellKnownSid(sid, WinLocalSystemSid) ||
         api->IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || api->IsWellKnownSid(sid, WinCreatorOwnerSid);
}

}  // namespace

bool treeIsPrivate(const wchar_t* directory) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (!readSecurityOf(directory, parts, treeSecurity, sizeof treeSecurity)) return false;
  return onlyTrustedMayWrite(treeSecurity, ownerOnlyUser());
}

bool onlyTrustedMayWrite(const void* securityDescriptor, const void* userSid) {
  const SecurityFunctions* api = securityFunctions();
  if (api == nullptr) return false;
  auto descriptor = const_cast<void*>(securityDescriptor);
  auto user = const_cast<void*>(userSid);
  // The owner may always change the DACL, whatever it says.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!api->GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return false;
  if (owner != nullptr && !isTrustedWriter(api, owner, user)) return false;
  BOOL present = FALSE;
  ACL* dacl = nullptr;
  // API oddity: a DACL that is absent or null grants everyone everything; only an empty one grants
  // nothing.
  if (!api->GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!api->GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
    // Denials only take rights away; audit entries and labels grant none. Every kind of grant has its
    // rights right after the header; only the plain and callback kinds have the SID right after them.
    bool plain = ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    bool grant = plain || ace->AceType == ACCESS_ALLOWED_COMPOUND_ACE_TYPE ||
                 ace->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE || ace->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    if (!grant) continue;
    auto allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & writeRights) == 0) continue;
    if (!plain || !isTrustedWriter(api, &allowed->SidStart, user)) return false;
  }
  return true;
}


bool hasOwnerOnlySecurity(const wchar_t* directory) {
  const SecurityFunctions* api = securityFunctions();
  if (api == nullptr) return false;
  // The launcher's descriptor is small; one that does not fit here is not the launcher's.
  alignas(8) unsigned char descriptor[4096];
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (!readSecurityOf(directory, parts, descriptor, sizeof descriptor)) return false;
  PSID user = ownerOnlyUser();
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!api->GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr ||
      !(api->EqualSid(owner, user) || api->IsWellKnownSid(owner, WinBuiltinAdministratorsSid))) {
    return false;
  }
  BOOL present = FALSE;
  ACL* dacl = nullptr;
  if (!api->GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return false;
  }
  bool userEntry = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!api->GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (api->IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (userEntry || !api->EqualSid(sid, user) || (allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS ||
        (ace->AceFlags & inherited) != inherited) {
      return false;
    }
    userEntry = true;
  }
  return userEntry;
}
