#include "base/system_library.h"

#include <shellapi.h>
#include <shlobj.h>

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

namespace {

typedef LSTATUS(WINAPI* RegistryValueFunction)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
RegistryValueFunction registryValue;  // written once, as the shell's functions are

// The user's local application data as the shell keeps it, read from the registry: far cheaper than
// the shell library, which would bring the window system into a start that runs the application in
// its own process. The shell's value is this one, REG_EXPAND_SZ, expanded; a machine that lacks it
// gets the shell's answer. RegGetValueW is taken from KERNELBASE (Windows 8 and later, Wine) or
// KERNEL32, both in every process already, and from ADVAPI32 only where neither has it: loading
// ADVAPI32 cost a warm start of a {CACHE_DIR} launcher about 7 ms under Wine.
bool readLocalAppData(wchar_t* path) {
  if (registryValue == nullptr) {
    static const wchar_t* const alreadyLoaded[] = {L"kernelbase.dll", L"kernel32.dll"};
    for (const wchar_t* loaded : alreadyLoaded) {
      HMODULE module = GetModuleHandleW(loaded);
      if (module == nullptr) continue;
      registryValue = reinterpret_cast<RegistryValueFunction>(reinterpret_cast<void*>(GetProcAddress(module, "RegGetValueW")));
      if (registryValue != nullptr) break;
    }
  }
  if (registryValue == nullptr) {
    HMODULE advapi = loadSystemLibrary(L"advapi32.dll");
    if (advapi == nullptr) return false;
    registryValue = reinterpret_cast<RegistryValueFunction>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegGetValueW")));
    if (registryValue == nullptr) return false;
  }
  DWORD bytes = MAX_PATH * sizeof(wchar_t);
  // RRF_RT_REG_SZ takes REG_EXPAND_SZ too and expands it.
  LSTATUS status = registryValue(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                                 L"Local AppData", RRF_RT_REG_SZ, nullptr, path, &bytes);
  return status == ERROR_SUCCESS && bytes >= 2 * sizeof(wchar_t) && path[0] != 0;
}

}  // namespace

HRESULT getShellFolderPath(int folder, wchar_t* path) {
  if (folder == CSIDL_LOCAL_APPDATA && readLocalAppData(path)) return S_OK;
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

typedef BOOLEAN(WINAPI* RandomFunction)(PVOID, ULONG);

// Written once, inside the one-time initialisation, and only read afterwards; a failed binding is not
// retried.
INIT_ONCE randomBinding = INIT_ONCE_STATIC_INIT;
RandomFunction systemRandom;

BOOL CALLBACK bindSystemRandom(INIT_ONCE*, void*, void**) {
  HMODULE advapi = loadSystemLibrary(L"advapi32.dll");
  if (advapi != nullptr) {
    systemRandom = reinterpret_cast<RandomFunction>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
  }
  return TRUE;
}

}  // namespace

bool fillWithSystemRandom(void* bytes, unsigned long count) {
  InitOnceExecuteOnce(&randomBinding, bindSystemRandom, nullptr, nullptr);
  return systemRandom != nullptr && systemRandom(bytes, count) != FALSE;
}
