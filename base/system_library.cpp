#include "base/system_library.h"

#include "base/security_functions.h"

#include <shellapi.h>
#include <shlobj.h>

#include <type_traits>

namespace {

typedef HRESULT(WINAPI* GetFolderPathFunction)(HWND, int, HANDLE, DWORD, LPWSTR);
typedef int(WINAPI* FileOperationFunction)(LPSHFILEOPSTRUCTW);

// Each is written once, by whichever thread binds it first; another thread that binds it at the same
// moment writes the same address (LoadLibraryExW counts the second load), so no lock is needed.
GetFolderPathFunction getFolderPath;
FileOperationFunction fileOperation;

// Held for the whole of every load, so that stopLoadingLibraries can wait for the one in progress.
SRWLOCK loadingLock = SRWLOCK_INIT;
bool loadingStopped;  // guarded by loadingLock

void* shellFunction(const char* name) {
  HMODULE shell = loadSystemLibrary(L"shell32.dll");
  return shell == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(shell, name));
}

}  // namespace

HMODULE loadSystemLibrary(const wchar_t* name) {
  AcquireSRWLockExclusive(&loadingLock);
  // From the system directory only: never a library of that name beside the launcher or in the
  // current directory.
  HMODULE library = loadingStopped ? nullptr : LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ReleaseSRWLockExclusive(&loadingLock);
  return library;
}

void stopLoadingLibraries() {
  AcquireSRWLockExclusive(&loadingLock);
  loadingStopped = true;
  ReleaseSRWLockExclusive(&loadingLock);
}

HRESULT getShellFolderPath(int folder, wchar_t* path) {
  if (getFolderPath == nullptr) getFolderPath = reinterpret_cast<GetFolderPathFunction>(shellFunction("SHGetFolderPathW"));
  if (getFolderPath == nullptr) return E_FAIL;
  return getFolderPath(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
}

void bindShellFileOperation() {
  if (fileOperation == nullptr) fileOperation = reinterpret_cast<FileOperationFunction>(shellFunction("SHFileOperationW"));
}

int runShellFileOperation(struct _SHFILEOPSTRUCTW* request) {
  bindShellFileOperation();
  if (fileOperation == nullptr) return ERROR_DLL_NOT_FOUND;
  return fileOperation(request);
}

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
