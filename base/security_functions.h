// The security functions that the parent needs for its trees (the owner-only directories and the
// check of a persistent tree), under their Win32 names but bound from ntdll, which is in every process
// already. Their Win32 home, ADVAPI32, would have to be loaded with SECHOST: imported, into every
// process, the child too, which never needs them (about 4 ms a process under Wine); loaded on first
// use, into every start that makes or checks a tree, a persistent launcher's warm start too (about
// 7 ms of its 65 under Wine). The random bytes of a {RANDOM} template still come from ADVAPI32
// (fillWithSystemRandom, base/system_library.h), on their own first use. A header of its own, as the
// host-side builds of the path templates include system_library.h over a small stand-in for
// <windows.h> that declares none of these.
#pragma once

#include <windows.h>

// Each member has the name and type of the Win32 function it stands for and behaves as that function
// does for the uses in this launcher: FALSE and the system's error in GetLastError() on failure,
// ERROR_INSUFFICIENT_BUFFER with the length needed when a buffer is too small (GetTokenInformation,
// GetFileSecurityW). IsWellKnownSid knows only the types the tree's checks ask for (WinLocalSystemSid,
// WinBuiltinAdministratorsSid, WinCreatorOwnerSid) and answers FALSE for any other.
struct SecurityFunctions {
  decltype(&::OpenProcessToken) OpenProcessToken;
  decltype(&::GetTokenInformation) GetTokenInformation;
  decltype(&::InitializeAcl) InitializeAcl;
  decltype(&::AddAccessAllowedAceEx) AddAccessAllowedAceEx;
  decltype(&::InitializeSecurityDescriptor) InitializeSecurityDescriptor;
  decltype(&::SetSecurityDescriptorDacl) SetSecurityDescriptorDacl;
  decltype(&::SetSecurityDescriptorControl) SetSecurityDescriptorControl;
  decltype(&::GetFileSecurityW) GetFileSecurityW;
  decltype(&::GetSecurityDescriptorOwner) GetSecurityDescriptorOwner;
  decltype(&::GetSecurityDescriptorDacl) GetSecurityDescriptorDacl;
  decltype(&::GetAce) GetAce;
  decltype(&::EqualSid) EqualSid;
  decltype(&::IsWellKnownSid) IsWellKnownSid;
};

// Every member usable, or null (and GetLastError() says why: ERROR_DLL_NOT_FOUND, ERROR_PROC_NOT_FOUND)
// when ntdll lacks one of the functions behind them. Any thread; binds once, and loads nothing.
const SecurityFunctions* securityFunctions();

// The user of the process's token, read once and kept for the process's life; null when it cannot be
// read (GetLastError() then says why, at every call). Any thread.
PSID processUser();
