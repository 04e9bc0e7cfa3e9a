#include "payload/unpacker.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/wide_text.h"
#include "payload/record_name.h"
#include "payload/record_reader.h"
#include "payload/stream_reader.h"
#include "paths/path_template.h"

namespace {

constexpr size_t copyBufferSize = 32768;
constexpr int directoryCacheCapacity = 1024;

wchar_t recordName[recordNameCapacity];  // the name being read, with its terminator
wchar_t recordPath[pathCapacity];        // the unpack directory, a backslash, recordName
uint8_t copyBuffer[copyBufferSize];      // file content on its way from the stream to the file
HANDLE openFile = INVALID_HANDLE_VALUE;  // the file being written, until it is closed

// Directories known to exist, compared exactly. Entry 0 is the user's profile folder, so that a
// target below it never asks the system about the folders above. Entries are never freed.
wchar_t* directoryCache[directoryCacheCapacity];
int directoryCacheCount;

void rememberDirectory(const wchar_t* path) {
  if (directoryCacheCount >= directoryCacheCapacity) return;
  // A failed copy is simply not remembered: the next file in that directory asks the system again.
  wchar_t* copy = _wcsdup(path);
  if (copy != nullptr) directoryCache[directoryCacheCount++] = copy;
}

void seedDirectoryCache() {
  static wchar_t home[pathCapacity];
  if (!expandPathTemplate(home, L"{HOME}", pathCapacity)) failTemplateExpansion(L"{HOME}");
  rememberDirectory(home);
}

void writeRecordContent(HANDLE file, uint64_t remaining) {
  while (remaining > 0) {
    DWORD chunk = remaining < copyBufferSize ? static_cast<DWORD>(remaining) : copyBufferSize;
    readPayload(copyBuffer, chunk);
    DWORD written = 0;
    if (!WriteFile(file, copyBuffer, chunk, &written, nullptr)) {
      failWithSystemError("Error, couldn't unpack file to target path.", GetLastError());
    }
    remaining -= chunk;
  }
}

// Reads the next record's name and joins it to directory in recordPath; false at the end marker.
bool readNextRecordPath(const wchar_t* directory) {
  size_t length = readRecordName(recordName);
  if (length == 0) return false;
  // Whatever a damaged or forged block holds, nothing is created outside the target directory, on a
  // device, in another drive or in an alternate stream: such a name means the block is not ours.
  if (checkRecordName(recordName, length).fault != RecordNameFault::none) {
    failWithMessage("Error, couldn't decode attached data.");
  }
  copyWideText(recordPath, pathCapacity, directory);
  appendWideUnit(recordPath, pathCapacity, L'\\');
  appendWideText(recordPath, pathCapacity, recordName);
  return true;
}

}  // namespace

bool makeDirectory(const wchar_t* path) {
  if (directoryCacheCount == 0) seedDirectoryCache();
  for (int i = 0; i < directoryCacheCount; ++i) {
    if (wcscmp(directoryCache[i], path) == 0) return true;
  }
  if (wcslen(path) == 2 && path[1] == L':') return true;  // a drive is never created
  // ERROR_ALREADY_EXISTS counts as success whatever stands there: a file in the way shows up as the
  // failure to create the file below it, with that file's path in the message.
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  rememberDirectory(path);
  return true;
}

void makeDirectoryChain(const wchar_t* path) {
  // A loop over one copy rather than a call per level: a name may imply 511 new directories, and a
  // path copy in every frame of a recursion would need 4 MiB of stack, twice the main thread's.
  wchar_t directory[pathCapacity];
  copyWideText(directory, pathCapacity, path);

  // Upwards: cut at the last backslash until a directory is known to exist or no backslash is left.
  // Each cut leaves the rest of the text behind its terminator, so writing the backslash back over the
  // terminator gives the level below again.
  size_t missing = 0;
  bool foundExisting = false;
  for (;;) {
    wchar_t* lastBackslash = wcsrchr(directory, L'\\');
    if (lastBackslash == nullptr || lastBackslash == directory) break;
    *lastBackslash = 0;
    if (makeDirectory(directory)) {
      foundExisting = true;
      break;
    }
    ++missing;
  }

  // Downwards: the missing ancestors, nearest the existing one first. Their results are not looked at:
  // a directory that cannot be made shows as the failure to create the file below it.
  if (foundExisting && missing > 0) directory[wcslen(directory)] = L'\\';
  while (missing > 0) {
    makeDirectory(directory);
    if (--missing > 0) directory[wcslen(directory)] = L'\\';
  }
}

void locateEntryLibrary(wchar_t path[pathCapacity]) {
  if (!readNextRecordPath(targetDirectory)) failWithMessage("Error, couldn't decode attached data.");
  copyWideText(path, pathCapacity, recordPath);
}

void unpackPayload(const wchar_t* directory) {
  while (readNextRecordPath(directory)) {
    uint64_t size = readRecordSize();
    makeDirectoryChain(recordPath);
    openFile = CreateFileW(recordPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (openFile == INVALID_HANDLE_VALUE) failOpeningForWriting(recordPath);
    writeRecordContent(openFile, size);
    abandonUnpacking();
  }
  // The whole frame, checksum included, is checked before anything of the tree may run.
  finishPayloadStream();
  closePayloadStream();
}

void abandonUnpacking() {
  if (openFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(openFile);
  openFile = INVALID_HANDLE_VALUE;
}
