#include "tree/file_system.h"

#include <wchar.h>

#include "base/security_functions.h"
#include "base/wide_text.h"

bool retryWhileBusy(DWORD error, int attempt, int retries) {
  // What these wait for: a virus scanner or an indexer holding a file that was just written, a lock
  // file that its last holder is deleting (ERROR_ACCESS_DENIED for a moment), a handle another thread
  // of this process is closing. A folder the user may not write refuses for good and ends the retries.
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return false;
  if (attempt >= retries) return false;
  Sleep(busyPauseMs);
  return true;
}

DWORD createDirectoryAt(const wchar_t* path, SECURITY_ATTRIBUTES* security) {
  ExtendedPath extended(path);
  if (!CreateDirectoryW(extended.text, security)) return GetLastError();
  return 0;
}

OwnedHandle openFileAt(const wchar_t* path, DWORD access, DWORD sharing, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags) {
  ExtendedPath extended(path);
  return OwnedHandle(CreateFileW(extended.text, access, sharing, security, disposition, flags, nullptr));
}

bool writeToFile(HANDLE file, const void* bytes, DWORD count, DWORD* written) {
  return WriteFile(file, bytes, count, written, nullptr) != FALSE;
}

bool readFromFile(HANDLE file, void* bytes, DWORD count, DWORD* got) {
  return ReadFile(file, bytes, count, got, nullptr) != FALSE;
}

bool sizeOfFile(HANDLE file, uint64_t* size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(file, &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

FileView::FileView(const wchar_t* path)
    : file_(openFileAt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0)) {
  uint64_t size = 0;
  if (!file_.valid() || !sizeOfFile(file_.get(), &size) || size == 0) return;
  // API oddity: CreateFileMappingW fails with NULL, not INVALID_HANDLE_VALUE; OwnedHandle takes both
  // for no handle.
  mapping_ = OwnedHandle(CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping_.valid()) return;
  bytes_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0));
  if (bytes_ != nullptr) size_ = size;
}

FileView::~FileView() {
  if (bytes_ != nullptr) UnmapViewOfFile(bytes_);
}

DWORD attributesOf(const wchar_t* path) {
  ExtendedPath extended(path);
  return GetFileAttributesW(extended.text);
}

bool existsAt(const wchar_t* path) {
  return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectoryAt(const wchar_t* path) {
  DWORD attributes = attributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool fileHasSize(const wchar_t* path, uint64_t size) {
  ExtendedPath extended(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(extended.text, GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return ((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) == size;
}

DWORD renameEntry(const wchar_t* from, const wchar_t* to, int retries) {
  ExtendedPath extendedFrom(from);
  ExtendedPath extendedTo(to);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(extendedFrom.text, extendedTo.text, 0)) return 0;
    DWORD error = GetLastError();
    if (!retryWhileBusy(error, attempt, retries)) return error;
  }
}

bool deleteWhenClosed(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

bool removeEntry(const wchar_t* path, bool isDirectory, bool isLink) {
  ExtendedPath extended(path);
  // RemoveDirectoryW takes a directory link away, DeleteFileW a file link; neither touches the target.
  if (isDirectory ? RemoveDirectoryW(extended.text) : DeleteFileW(extended.text)) return true;
  if (isLink) return false;
  DWORD attributes = GetFileAttributesW(extended.text);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
  if (!SetFileAttributesW(extended.text, attributes & ~FILE_ATTRIBUTE_READONLY)) return false;
  return (isDirectory ? RemoveDirectoryW(extended.text) : DeleteFileW(extended.text)) != FALSE;
}

bool readSecurityOf(const wchar_t* path, SECURITY_INFORMATION parts, void* descriptor, DWORD size) {
  const SecurityFunctions* api = securityFunctions();
  if (api == nullptr) return false;
  ExtendedPath extended(path);
  DWORD needed = 0;
  return api->GetFileSecurityW(extended.text, parts, descriptor, size, &needed) != FALSE;
}

HANDLE beginListingAt(wchar_t* directory, size_t length, size_t capacity, WIN32_FIND_DATAW* found) {
  if (length + 3 > capacity) return INVALID_HANDLE_VALUE;
  directory[length] = L'\\';
  directory[length + 1] = L'*';
  directory[length + 2] = 0;
  // Basic information and large fetches: the short names are never needed, and fewer trips to the
  // file system make a large directory cheaper to list.
  HANDLE search =
      FindFirstFileExW(directory, FindExInfoBasic, found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  directory[length] = 0;
  return search;
}

HANDLE beginListing(const wchar_t* directory, WIN32_FIND_DATAW* found) {
  wchar_t pattern[extendedPathCapacity + 2];
  toExtendedLengthPath(directory, pattern, extendedPathCapacity);
  return beginListingAt(pattern, wideLength(pattern), sizeof pattern / sizeof pattern[0], found);
}

bool continueListing(HANDLE search, WIN32_FIND_DATAW* found) {
  return FindNextFileW(search, found) != FALSE;
}

bool isDotOrDotDot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

void endListing(HANDLE search) {
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
}
