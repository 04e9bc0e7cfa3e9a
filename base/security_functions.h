// The security functions of ADVAPI32 that the parent needs for its trees (the owner-only directories
// and the check of a persistent tree), bound on first use from the system directory like the shell's
// (base/system_library.h): an import would load ADVAPI32 and SECHOST into
// every process, the child too, which never needs them (about 4 ms a process under Wine). A header of
// its own, as the host-side builds of the path templates include system_library.h over a small
// stand-in for <windows.h> that declares none of these.
#pragma once

#include <windows.h>

// Each member has the name and type of the function it holds.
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

// Every member bound, or null (and GetLastError() says why: ERROR_DLL_NOT_FOUND, ERROR_PROC_NOT_FOUND)
// when ADVAPI32 or one of them cannot be had, also once loading has stopped. Any thread; binds once.
const SecurityFunctions* securityFunctions();
