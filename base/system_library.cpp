#include "base/system_library.h"

#include <shlobj.h>

#include "base/security_functions.h"
#include "base/slim_lock.h"
#include "base/wide_text.h"

namespace {

typedef HRESULT(WINAPI* GetFolderPathFunction)(HWND, int, HANDLE, DWORD, LPWSTR);

// Written once, by whichever thread binds it first; another thread that binds it at the same
// moment writes the same address (LoadLibraryExW counts the second load), so no lock is needed.
GetFolderPathFunction getFolderPath;

// Held for the whole of every load, so that stopLoadingLibraries can wait for the one in progress.
SRWLOCK loadingLock = SRWLOCK_INIT;
bool loadingStopped;  // guarded by loadingLock

void* shellFunction(const char* name) {
  HMODULE shell = loadSystemLibrary(L"shell32.dll");
  return shell == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(shell, name));
}

}  // namespace

HMODULE loadSystemLibrary(const wchar_t* name) {
  lockExclusive(&loadingLock);
  // From the system directory only: never a library of that name beside the launcher or in the
  // current directory.
  HMODULE library = loadingStopped ? nullptr : LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  unlockExclusive(&loadingLock);
  return library;
}

void stopLoadingLibraries() {
  lockExclusive(&loadingLock);
  loadingStopped = true;
  unlockExclusive(&loadingLock);
}

bool stopLoadingLibrariesWithin(DWORD waitMs) {
  ULONGLONG started = GetTickCount64();
  while (!tryLockExclusive(&loadingLock)) {
    if (GetTickCount64() - started >= waitMs) return false;
    Sleep(1);
  }
  loadingStopped = true;
  unlockExclusive(&loadingLock);
  return true;
}

namespace {

typedef LSTATUS(WINAPI* RegistryValueFunction)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
RegistryValueFunction registryValue;  // written once, as the shell's functions are

// The user's folders are read from the registry, where the system keeps them: far cheaper than the
// shell library, which would bring the window system into a start that runs the application in its
// own process. A machine that lacks a value gets the shell's answer. RegGetValueW is taken from
// KERNELBASE (Windows 8 and later, Wine) or KERNEL32, both in every process already, and from ADVAPI32
// only where neither has it: loading ADVAPI32 cost a warm start of a {CACHE_DIR} launcher about 7 ms
// under Wine.
bool bindRegistryValue() {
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
  }
  return registryValue != nullptr;
}

// A folder's path, MAX_PATH units at most with the terminator, from a string value (REG_EXPAND_SZ
// expanded: RRF_RT_REG_SZ takes it and expands it).
bool readFolderValue(HKEY root, const wchar_t* key, const wchar_t* name, wchar_t* path) {
  if (!bindRegistryValue()) return false;
  DWORD bytes = MAX_PATH * sizeof(wchar_t);
  LSTATUS status = registryValue(root, key, name, RRF_RT_REG_SZ, nullptr, path, &bytes);
  return status == ERROR_SUCCESS && bytes >= 2 * sizeof(wchar_t) && path[0] != 0;
}

// The local application data: the shell's value is this one.
bool readLocalAppData(wchar_t* path) {
  return readFolderValue(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                         L"Local AppData", path);
}

// Appends sid as the system writes it: "S-1-5-21-...", the authority in decimal when it fits 32 bits,
// else in hexadecimal.
void appendSidText(wchar_t* text, size_t capacity, const SID* sid) {
  appendWideText(text, capacity, L"S-");
  appendDecimal(text, capacity, sid->Revision);
  appendWideUnit(text, capacity, L'-');
  uint64_t authority = 0;
  for (BYTE byte : sid->IdentifierAuthority.Value) authority = authority << 8 | byte;
  if (authority >> 32 == 0) {
    appendDecimal(text, capacity, authority);
  } else {
    appendWideText(text, capacity, L"0x");
    for (int shift = 44; shift >= 0; shift -= 4) appendWideUnit(text, capacity, L"0123456789ABCDEF"[authority >> shift & 15]);
  }
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) {
    appendWideUnit(text, capacity, L'-');
    appendDecimal(text, capacity, sid->SubAuthority[i]);
  }
}

// The user's profile folder: the profile list's entry for the user's SID, which is where the
// system's own answer (GetUserProfileDirectoryW, in USERENV over ADVAPI32) comes from. The SID is
// the process token's, read through the security functions bound from ntdll.
bool readProfileDirectory(wchar_t* path) {
  PSID user = processUser();
  if (user == nullptr) return false;
  // The key's path (58 units) and a SID's text (at most about 190) with room to spare.
  wchar_t key[320] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
  appendSidText(key, sizeof key / sizeof key[0], static_cast<const SID*>(user));
  return readFolderValue(HKEY_LOCAL_MACHINE, key, L"ProfileImagePath", path);
}

}  // namespace

HRESULT getShellFolderPath(int folder, wchar_t* path) {
  if (folder == CSIDL_LOCAL_APPDATA && readLocalAppData(path)) return S_OK;
  if (folder == CSIDL_PROFILE && readProfileDirectory(path)) return S_OK;
  if (getFolderPath == nullptr) getFolderPath = reinterpret_cast<GetFolderPathFunction>(shellFunction("SHGetFolderPathW"));
  if (getFolderPath == nullptr) return E_FAIL;
  return getFolderPath(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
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
