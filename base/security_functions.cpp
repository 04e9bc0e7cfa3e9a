#include "base/security_functions.h"

#include <stddef.h>

#include <type_traits>

namespace {

// ntdll's own functions, declared here: the toolchain's headers declare most of them only for drivers
// (and NTSTATUS not at all under WIN32_LEAN_AND_MEAN).
typedef LONG NtStatus;

struct NtSecurity {
  NtStatus(NTAPI* OpenProcessToken)(HANDLE, ACCESS_MASK, HANDLE*);
  NtStatus(NTAPI* QueryInformationToken)(HANDLE, TOKEN_INFORMATION_CLASS, void*, ULONG, ULONG*);
  NtStatus(NTAPI* QuerySecurityObject)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, ULONG*);
  NtStatus(NTAPI* CreateAcl)(ACL*, ULONG, ULONG);
  NtStatus(NTAPI* AddAccessAllowedAceEx)(ACL*, ULONG, ULONG, ACCESS_MASK, PSID);
  NtStatus(NTAPI* CreateSecurityDescriptor)(PSECURITY_DESCRIPTOR, ULONG);
  NtStatus(NTAPI* SetDaclSecurityDescriptor)(PSECURITY_DESCRIPTOR, BOOLEAN, ACL*, BOOLEAN);
  NtStatus(NTAPI* SetControlSecurityDescriptor)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                                                SECURITY_DESCRIPTOR_CONTROL);
  NtStatus(NTAPI* GetOwnerSecurityDescriptor)(PSECURITY_DESCRIPTOR, PSID*, BOOLEAN*);
  NtStatus(NTAPI* GetDaclSecurityDescriptor)(PSECURITY_DESCRIPTOR, BOOLEAN*, ACL**, BOOLEAN*);
  NtStatus(NTAPI* GetAce)(ACL*, ULONG, void**);
  BOOLEAN(NTAPI* EqualSid)(PSID, PSID);
  ULONG(NTAPI* NtStatusToDosError)(NtStatus);
};

// Written once, inside the one-time initialisation, and only read afterwards. A failed binding is not
// retried.
INIT_ONCE securityBinding = INIT_ONCE_STATIC_INIT;
NtSecurity nt;
DWORD securityError;  // 0 once every function is bound; else why not

// How the Win32 functions report an ntdll status: any but success is a failure, told through
// GetLastError().
BOOL succeeded(NtStatus status) {
  if (status == 0) return TRUE;
  SetLastError(nt.NtStatusToDosError(status));
  return FALSE;
}

BOOL WINAPI openProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  return succeeded(nt.OpenProcessToken(process, access, token));
}

// STATUS_BUFFER_TOO_SMALL, with the length needed, maps to ERROR_INSUFFICIENT_BUFFER as in Win32.
BOOL WINAPI getTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* information, DWORD size,
                                DWORD* length) {
  return succeeded(nt.QueryInformationToken(token, kind, information, size, length));
}

BOOL WINAPI initializeAcl(ACL* acl, DWORD size, DWORD revision) {
  return succeeded(nt.CreateAcl(acl, size, revision));
}

BOOL WINAPI addAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD rights, PSID sid) {
  return succeeded(nt.AddAccessAllowedAceEx(acl, revision, flags, rights, sid));
}

BOOL WINAPI initializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  return succeeded(nt.CreateSecurityDescriptor(descriptor, revision));
}

BOOL WINAPI setSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
  return succeeded(nt.SetDaclSecurityDescriptor(descriptor, present != FALSE, dacl, defaulted != FALSE));
}

BOOL WINAPI setSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                         SECURITY_DESCRIPTOR_CONTROL bits) {
  return succeeded(nt.SetControlSecurityDescriptor(descriptor, mask, bits));
}

// Win32 opens the object for its descriptor the same way: shared with everyone, so that reading the
// security never stands in another handle's way, and with backup semantics, without which a directory
// does not open.
BOOL WINAPI getFileSecurity(const wchar_t* path, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor,
                            DWORD size, DWORD* needed) {
  DWORD access = (parts & SACL_SECURITY_INFORMATION) != 0 ? READ_CONTROL | ACCESS_SYSTEM_SECURITY : READ_CONTROL;
  HANDLE file = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  NtStatus status = nt.QuerySecurityObject(file, parts, descriptor, size, needed);
  CloseHandle(file);
  return succeeded(status);
}

// API oddity: Win32 takes BOOL flags where ntdll writes single-byte BOOLEANs (and writes the DACL's
// defaulted flag only when a DACL is present), so each goes through a local of its own.
BOOL WINAPI getSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) {
  BOOLEAN ownerDefaulted = FALSE;
  NtStatus status = nt.GetOwnerSecurityDescriptor(descriptor, owner, &ownerDefaulted);
  *defaulted = ownerDefaulted;
  return succeeded(status);
}

BOOL WINAPI getSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl, BOOL* defaulted) {
  BOOLEAN daclPresent = FALSE;
  BOOLEAN daclDefaulted = FALSE;
  NtStatus status = nt.GetDaclSecurityDescriptor(descriptor, &daclPresent, dacl, &daclDefaulted);
  *present = daclPresent;
  *defaulted = daclDefaulted;
  return succeeded(status);
}

BOOL WINAPI getAce(ACL* acl, DWORD index, void** ace) {
  return succeeded(nt.GetAce(acl, index, ace));
}

BOOL WINAPI equalSid(PSID first, PSID second) {
  return nt.EqualSid(first, second) != FALSE;
}

// A SID with room for the two sub-authorities that the well-known SIDs asked for here have; laid out
// as SID is, whose declaration has room for one.
struct KnownSid {
  BYTE revision;
  BYTE subAuthorityCount;
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD subAuthority[2];
};
static_assert(offsetof(KnownSid, subAuthority) == offsetof(SID, SubAuthority), "a KnownSid is read as a SID");

const KnownSid localSystem = {SID_REVISION, 1, {SECURITY_NT_AUTHORITY}, {SECURITY_LOCAL_SYSTEM_RID, 0}};
const KnownSid builtinAdministrators = {SID_REVISION, 2, {SECURITY_NT_AUTHORITY},
                                        {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
const KnownSid creatorOwner = {SID_REVISION, 1, {SECURITY_CREATOR_SID_AUTHORITY}, {SECURITY_CREATOR_OWNER_RID, 0}};

BOOL WINAPI isWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  const KnownSid* known = nullptr;
  switch (type) {
    case WinLocalSystemSid: known = &localSystem; break;
    case WinBuiltinAdministratorsSid: known = &builtinAdministrators; break;
    case WinCreatorOwnerSid: known = &creatorOwner; break;
    default: return FALSE;
  }
  return nt.EqualSid(sid, const_cast<KnownSid*>(known)) != FALSE;
}

const SecurityFunctions security = {
    .OpenProcessToken = openProcessToken,
    .GetTokenInformation = getTokenInformation,
    .InitializeAcl = initializeAcl,
    .AddAccessAllowedAceEx = addAccessAllowedAceEx,
    .InitializeSecurityDescriptor = initializeSecurityDescriptor,
    .SetSecurityDescriptorDacl = setSecurityDescriptorDacl,
    .SetSecurityDescriptorControl = setSecurityDescriptorControl,
    .GetFileSecurityW = getFileSecurity,
    .GetSecurityDescriptorOwner = getSecurityDescriptorOwner,
    .GetSecurityDescriptorDacl = getSecurityDescriptorDacl,
    .GetAce = getAce,
    .EqualSid = equalSid,
    .IsWellKnownSid = isWellKnownSid,
};

BOOL CALLBACK bindSecurityFunctions(INIT_ONCE*, void*, void**) {
  // Mapped into every process before its first instruction: no load, so nothing to wait for or refuse.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) {
    securityError = ERROR_DLL_NOT_FOUND;
    return TRUE;
  }
  bool all = true;
  auto bind = [ntdll, &all](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
    all = all && function != nullptr;
  };
  bind(nt.OpenProcessToken, "NtOpenProcessToken");
  bind(nt.QueryInformationToken, "NtQueryInformationToken");
  bind(nt.QuerySecurityObject, "NtQuerySecurityObject");
  bind(nt.CreateAcl, "RtlCreateAcl");
  bind(nt.AddAccessAllowedAceEx, "RtlAddAccessAllowedAceEx");
  bind(nt.CreateSecurityDescriptor, "RtlCreateSecurityDescriptor");
  bind(nt.SetDaclSecurityDescriptor, "RtlSetDaclSecurityDescriptor");
  bind(nt.SetControlSecurityDescriptor, "RtlSetControlSecurityDescriptor");
  bind(nt.GetOwnerSecurityDescriptor, "RtlGetOwnerSecurityDescriptor");
  bind(nt.GetDaclSecurityDescriptor, "RtlGetDaclSecurityDescriptor");
  bind(nt.GetAce, "RtlGetAce");
  bind(nt.EqualSid, "RtlEqualSid");
  bind(nt.NtStatusToDosError, "RtlNtStatusToDosError");
  securityError = all ? 0 : ERROR_PROC_NOT_FOUND;
  return TRUE;
}

}  // namespace

const SecurityFunctions* securityFunctions() {
  InitOnceExecuteOnce(&securityBinding, bindSecurityFunctions, nullptr, nullptr);
  if (securityError == 0) return &security;
  SetLastError(securityError);
  return nullptr;
}

namespace {

// Written inside the one-time reading only; read-only afterwards.
INIT_ONCE userRead = INIT_ONCE_STATIC_INIT;
union {
  TOKEN_USER user;
  unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
} tokenUser;
DWORD userError;  // 0 once tokenUser holds the user; else why not

BOOL CALLBACK readProcessUser(INIT_ONCE*, void*, void**) {
  const SecurityFunctions* api = securityFunctions();
  HANDLE token = nullptr;
  DWORD length = 0;
  if (api == nullptr || !api->OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    userError = GetLastError();
    return TRUE;
  }
  if (!api->GetTokenInformation(token, TokenUser, &tokenUser, sizeof tokenUser, &length)) userError = GetLastError();
  CloseHandle(token);
  return TRUE;
}

}  // namespace

PSID processUser() {
  InitOnceExecuteOnce(&userRead, readProcessUser, nullptr, nullptr);
  if (userError == 0) return tokenUser.user.User.Sid;
  SetLastError(userError);
  return nullptr;
}
