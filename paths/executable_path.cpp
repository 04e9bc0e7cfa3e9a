#include "paths/executable_path.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "base/process_state.h"
#include "base/wide_text.h"

namespace {

// Each empty until first use, then final.
wchar_t modulePath[pathCapacity];
wchar_t rawPath[pathCapacity];
wchar_t resolvedPath[pathCapacity];

bool startsWith(const wchar_t* text, const wchar_t* prefix) {
  return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

}  // namespace

void removeLongPathPrefixes(wchar_t* path) {
  // A volume path (\\?\Volume{...}\x) has no plainer form and keeps its prefix.
  if (startsWith(path, L"\\\\?\\") && wcslen(path) >= 6 && path[5] == L':') {
    wmemmove(path, path + 4, wcslen(path + 4) + 1);
  }
  if (startsWith(path, L"\\\\?\\UNC\\")) {
    wmemmove(path + 2, path + 8, wcslen(path + 8) + 1);
  }
}

const wchar_t* ownModulePath() {
  if (modulePath[0] != 0) return modulePath;
  wchar_t path[pathCapacity];
  DWORD length = GetModuleFileNameW(nullptr, path, pathCapacity);
  // A path that fills the whole buffer was cut: the system writes no terminator then.
  if (length == 0 || length >= pathCapacity) abort();
  copyWideText(modulePath, pathCapacity, path);
  return modulePath;
}

const wchar_t* ownExecutablePath(bool resolved) {
  wchar_t* cache = resolved ? resolvedPath : rawPath;
  if (cache[0] != 0) return cache;
  copyWideText(cache, pathCapacity, ownModulePath());
  if (resolved) {
    resolveFinalPath(cache, pathCapacity);
  } else {
    toShortPath(cache, pathCapacity);
  }
  return cache;
}

void resolveFinalPath(wchar_t* buffer, size_t capacity) {
  HANDLE file = CreateFileW(buffer, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // The call writes into its own buffer first, so that a failure (result 0) keeps the path that stood
    // in the caller's buffer.
    wchar_t* finalPath = static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t)));
    if (finalPath == nullptr) abort();
    DWORD length = GetFinalPathNameByHandleW(file, finalPath, static_cast<DWORD>(capacity), 0);
    CloseHandle(file);
    if (length > capacity - 1) abort();
    if (length > 0) wmemcpy(buffer, finalPath, length + 1);
    free(finalPath);
    removeLongPathPrefixes(buffer);
  }
  toShortPath(buffer, capacity);
}

void toShortPath(wchar_t* buffer, size_t capacity) {
  wchar_t* lastBackslash = wcsrchr(buffer, L'\\');
  wchar_t* namePart = nullptr;
  if (lastBackslash != nullptr) {
    namePart = _wcsdup(lastBackslash + 1);
    if (namePart == nullptr) abort();
    *lastBackslash = 0;
  }

  // A bare drive ("C:" of C:\run.exe) is no directory name to shorten: the system would read it as
  // the current directory on that drive and give that directory's path instead.
  bool bareDrive = wcslen(buffer) == 2 && buffer[1] == L':';
  DWORD needed = bareDrive ? 0 : GetShortPathNameW(buffer, nullptr, 0);
  wchar_t* shortForm = nullptr;
  DWORD length = 0;
  if (needed != 0) {
    shortForm = static_cast<wchar_t*>(malloc((needed + 1) * sizeof(wchar_t)));
    if (shortForm == nullptr) abort();
    length = GetShortPathNameW(buffer, shortForm, needed);
    if (length > needed) abort();
  }
  if (length == 0) {
    // The directory has no short form to give (or does not exist, or went away between the two
    // calls): the path stays exactly as it was rather than losing its directory part.
    if (lastBackslash != nullptr) *lastBackslash = L'\\';
    free(shortForm);
    free(namePart);
    return;
  }
  shortForm[length] = 0;
  copyWideText(buffer, capacity, shortForm);
  if (namePart != nullptr) {
    // Only directories take their short names: the file keeps the name it was started by.
    appendWideUnit(buffer, capacity, L'\\');
    appendWideText(buffer, capacity, namePart);
  }
  free(shortForm);
  free(namePart);
}
