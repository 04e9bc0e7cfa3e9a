// The one place where the launcher calls the system's file functions on the unpacked tree: its
// directories and files, a persistent tree's marker, lock, staging and trash, their listing and their
// removal, and the images that the scan for an entry's missing DLLs reads (child/missing_modules.h).
// Three rules hold for every call here, so that no caller has to remember them:
//
//   Paths      callers pass plain absolute paths ("C:\x", "\\server\share\x"); each call uses their
//              extended-length form (tree/long_path.h), so that no depth of the tree stops it on a
//              Windows without long paths switched on. A path that already is a device path is
//              passed as it is.
//   Handles    a handle that the caller keeps is an OwnedHandle and closes itself; a handle that
//              outlives its scope on purpose (the persistent tree's shared lock, inherited by the
//              child) is let go with release().
//   Retries    sharing and access violations are met by one bounded retry policy (retryWhileBusy):
//              a virus scanner, an indexer or a lock's last holder lets go within moments; a refusal
//              that outlasts the policy is a real one.
//
// Every function returns what the system said (a handle, a success flag or an error code) and keeps
// GetLastError() as the failing call left it; a failure that ends the start is reported by the caller,
// with one of the launcher's messages (base/fatal.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "base/process_state.h"
#include "tree/long_path.h"

constexpr size_t extendedPathCapacity = pathCapacity + extendedLengthGrowth;

// The extended-length form of a path: a plain path (at most pathCapacity units) is converted on the
// stack of the calling thread; a path that already has the form (the walk's, up to 32,767 units) is
// used as it is, never copied into a buffer that could not hold it.
struct ExtendedPath {
  const wchar_t* text;
  explicit ExtendedPath(const wchar_t* path)
      : text(hasExtendedForm(path) ? path : toExtendedLengthPath(path, buffer_, extendedPathCapacity)) {}

 private:
  static bool hasExtendedForm(const wchar_t* path) {
    return path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\';
  }
  wchar_t buffer_[extendedPathCapacity];
};

// A file or search handle that closes itself. Moves, never copies: exactly one owner closes it.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  ~OwnedHandle() { close(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Hands the handle on; this object then owns nothing.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  // Closes the handle now; true when there was none or it closed.
  bool close() {
    if (!valid()) return true;
    return CloseHandle(release()) != FALSE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The retry policy: true when error is a sharing or access violation and attempt (counted from 0 by
// the caller) is below retries; it then has waited one pause, and the caller tries again. A caller
// that must not wait (the removal thread retiring another build's tree) passes retries 0.
constexpr int busyRetries = 20;
constexpr DWORD busyPauseMs = 100;
bool retryWhileBusy(DWORD error, int attempt, int retries = busyRetries);

// CreateDirectoryW; 0 or the system's error (ERROR_ALREADY_EXISTS when anything of that name is there).
DWORD createDirectoryAt(const wchar_t* path, SECURITY_ATTRIBUTES* security);

// CreateFileW with the given arguments; an invalid OwnedHandle on failure (GetLastError() says why).
OwnedHandle openFileAt(const wchar_t* path, DWORD access, DWORD sharing, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags);

// WriteFile and ReadFile on a handle that openFileAt gave, synchronous.
bool writeToFile(HANDLE file, const void* bytes, DWORD count, DWORD* written);
bool readFromFile(HANDLE file, void* bytes, DWORD count, DWORD* got);

// GetFileSizeEx on a handle that openFileAt gave.
bool sizeOfFile(HANDLE file, uint64_t* size);

// A read-only view of a whole file: opened for reading with read and delete shared, so that it keeps
// no one from reading the file or removing the tree, and mapped (CreateFileMappingW, MapViewOfFile); unmapped and closed when it
// goes. bytes() is null when the file cannot be opened or mapped, or is empty.
class FileView {
 public:
  explicit FileView(const wchar_t* path);
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView();

  const uint8_t* bytes() const { return bytes_; }
  uint64_t size() const { return size_; }
  // True when the count bytes at offset lie inside the file.
  bool holds(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }

 private:
  OwnedHandle file_;
  OwnedHandle mapping_;  // closed before the file: members go in reverse order
  const uint8_t* bytes_ = nullptr;
  uint64_t size_ = 0;
};

// SetFileInformationByHandle(FileDispositionInfo): the file, opened with DELETE access, goes when its
// last handle closes, and no one can open it meanwhile.
bool deleteWhenClosed(HANDLE file);

// GetFileAttributesW: INVALID_FILE_ATTRIBUTES when nothing of that name can be seen.
DWORD attributesOf(const wchar_t* path);
bool existsAt(const wchar_t* path);
bool isDirectoryAt(const wchar_t* path);

// True when path names a file (not a directory) of exactly size bytes: one attribute query, no open.
bool fileHasSize(const wchar_t* path, uint64_t size);

// MoveFileExW without replacing, under the retry policy with retries; 0 or the last error.
DWORD renameEntry(const wchar_t* from, const wchar_t* to, int retries = busyRetries);

// DeleteFileW or RemoveDirectoryW of one entry. API oddity: both refuse an entry with the read-only
// attribute; the attribute is cleared only after such a refusal, and never on a link, as
// SetFileAttributesW follows a link and would change its target. True when the entry went.
bool removeEntry(const wchar_t* path, bool isDirectory, bool isLink);

// GetFileSecurityW (bound on first use, base/security_functions.h); false when it cannot be read.
bool readSecurityOf(const wchar_t* path, SECURITY_INFORMATION parts, void* descriptor, DWORD size);

// Listing a directory in large fetches without short names. directory is a plain path, without a
// trailing backslash. beginListing gives the first entry in *found, or INVALID_HANDLE_VALUE when the
// directory cannot be listed (gone, a file, refused); continueListing the next one, false at the end;
// endListing closes the search (FindClose, which a search handle needs instead of CloseHandle). The
// entries include "." and ".." (isDotOrDotDot): an empty directory still gives a search.
HANDLE beginListing(const wchar_t* directory, WIN32_FIND_DATAW* found);
// The same for the walk, whose paths are already in the extended-length form and may be far longer
// than a plain path: directory (length units, in a buffer of capacity units) gets "\\*" appended for
// the call and is given back unchanged.
HANDLE beginListingAt(wchar_t* directory, size_t length, size_t capacity, WIN32_FIND_DATAW* found);
bool continueListing(HANDLE search, WIN32_FIND_DATAW* found);
void endListing(HANDLE search);
bool isDotOrDotDot(const wchar_t* name);

// The same for one level, closing itself.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing() { endListing(search_); }

  // Starts listing directory; false when it cannot be listed. Then next() gives each entry in turn.
  bool open(const wchar_t* directory) {
    search_ = beginListing(directory, &found_);
    firstPending_ = search_ != INVALID_HANDLE_VALUE;
    return firstPending_;
  }
  bool next() {
    for (;;) {
      if (firstPending_) {
        firstPending_ = false;
      } else if (search_ == INVALID_HANDLE_VALUE || !continueListing(search_, &found_)) {
        return false;
      }
      if (!isDotOrDotDot(found_.cFileName)) return true;
    }
  }
  const WIN32_FIND_DATAW& entry() const { return found_; }

 private:
  HANDLE search_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found_;
  bool firstPending_ = false;
};
