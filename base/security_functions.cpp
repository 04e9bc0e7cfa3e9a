#include "base/security_functions.h"

#include <type_traits>

#include "base/system_library.h"

namespace {

// Written once, inside the one-time initialisation, and only read afterwards. A failed binding is not
// retried.
INIT_ONCE securityBinding = INIT_ONCE_STATIC_INIT;
SecurityFunctions security;
DWORD securityError;  // 0 once every function is bound; else why not

BOOL CALLBACK bindSecurityFunctions(INIT_ONCE*, void*, void**) {
  HMODULE advapi = loadSystemLibrary(L"advapi32.dll");
  if (advapi == nullptr) {
    securityError = ERROR_DLL_NOT_FOUND;
    return TRUE;
  }
  bool all = true;
  auto bind = [advapi, &all](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
        reinterpret_cast<void*>(GetProcAddress(advapi, name)));
    all = all && function != nullptr;
  };
  bind(security.OpenProcessToken, "OpenProcessToken");
  bind(security.GetTokenInformation, "GetTokenInformation");
  bind(security.InitializeAcl, "InitializeAcl");
  bind(security.AddAccessAllowedAceEx, "AddAccessAllowedAceEx");
  bind(security.InitializeSecurityDescriptor, "InitializeSecurityDescriptor");
  bind(security.SetSecurityDescriptorDacl, "SetSecurityDescriptorDacl");
  bind(security.SetSecurityDescriptorControl, "SetSecurityDescriptorControl");
  bind(security.GetFileSecurityW, "GetFileSecurityW");
  bind(security.GetSecurityDescriptorOwner, "GetSecurityDescriptorOwner");
  bind(security.GetSecurityDescriptorDacl, "GetSecurityDescriptorDacl");
  bind(security.GetAce, "GetAce");
  bind(security.EqualSid, "EqualSid");
  bind(security.IsWellKnownSid, "IsWellKnownSid");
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
