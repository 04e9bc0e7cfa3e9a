#include "tree/unpacker.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/slim_lock.h"
#include "base/wide_text.h"
#include "paths/path_template.h"
#include "payload/record_reader.h"
#include "tree/file_system.h"
#include "tree/tree_security.h"

namespace {

// Decoding and writing overlap: the main thread decodes the stream into pieces of at most pieceSize
// content bytes and hands them to writer threads, which create the directories and files and write
// them. pieceCount pieces, 16 MiB of content, are all that is ever in flight, whatever the tree; a
// file larger than a piece travels as several, all to the same writer, in order.
constexpr size_t pieceSize = 65536;
constexpr int pieceCount = 256;

// Writers: one per processor, at least one and at most maximumWriters. Under Wine on two cores,
// decoding the reference tree takes about half as long as writing it, so one writer beside the
// decoder already hides the decoding, and a second one (each file creation waits on the system, not on
// the processor) shortens the writing further; beyond one per core they only contend. On Windows,
// where an antivirus scans every new file, creation dominates even more and a few writers help more.

enum PieceFlags : uint32_t {
  opensFile = 1,   // create the file named by name before writing
  closesFile = 2,  // the file's last piece: close it after writing
};

}  // namespace

struct Piece {
  Piece* next;                        // in a writer's queue or in the free list
  uint32_t flags;
  uint32_t length;                    // content bytes in data
  wchar_t name[recordNameCapacity];   // the record's name, in a piece that opens its file
  uint8_t data[pieceSize];
};

namespace {

bool isBelowRoot(const DirectoryCache& cache, const wchar_t* path) {
  if (cache.root == nullptr) return false;
  size_t length = wcslen(cache.root);
  return length > 0 && wcsncmp(path, cache.root, length) == 0 && path[length] == L'\\';
}

void rememberDirectory(DirectoryCache& cache, const wchar_t* path) {
  if (cache.count >= directoryCacheCapacity) return;
  // A failed copy is simply not remembered: the next file in that directory asks the system again.
  wchar_t* copy = _wcsdup(path);
  if (copy != nullptr) cache.entries[cache.count++] = copy;
}

// Called under the unpack's locks (its queue's while the tree's directory is made, its directory lock
// while a writer makes one): a profile folder that cannot be had is not reported (no failure is
// reported under a slim lock, base/slim_lock.h) but left out, and the walk asks the system about the
// folders above, as it does about any folder it does not know.
void seedDirectoryCache(DirectoryCache& cache) {
  static wchar_t home[pathCapacity];
  cache.profileFolderAsked = true;
  if (!expandPathTemplate(home, L"{HOME}", pathCapacity)) return;
  cache.entries[0] = _wcsdup(home);  // a failed copy leaves the entry empty, as for any other
}

}  // namespace

void startDirectoryCache(DirectoryCache& cache, const wchar_t* root) {
  cache.entries[0] = nullptr;
  cache.count = 1;  // entry 0 is kept for the profile folder
  cache.profileFolderAsked = false;
  cache.root = root;
}

void forgetDirectories(DirectoryCache& cache) {
  for (int i = 0; i < cache.count; ++i) free(cache.entries[i]);
  startDirectoryCache(cache, cache.root);
}

bool makeDirectory(DirectoryCache& cache, const wchar_t* path) {
  for (int i = 0; i < cache.count; ++i) {
    if (cache.entries[i] != nullptr && wcscmp(cache.entries[i], path) == 0) return true;
  }
  if (wcslen(path) == 2 && path[1] == L':') return true;  // a drive is never created
  // ERROR_ALREADY_EXISTS counts as success whatever stands there: below the tree's root only its
  // user can have made it (above it, the folders are whatever they were), and a file in the way shows
  // up as the failure to create the file below it, with that file's path in the message.
  DWORD error = createDirectoryAt(path, nullptr);
  if (error != 0 && error != ERROR_ALREADY_EXISTS) {
    if (!cache.profileFolderAsked && !isBelowRoot(cache, path)) seedDirectoryCache(cache);  // the walk leaves the tree
    return false;
  }
  rememberDirectory(cache, path);
  return true;
}

void makeDirectoryChain(DirectoryCache& cache, const wchar_t* path) {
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
    if (makeDirectory(cache, directory)) {
      foundExisting = true;
      break;
    }
    ++missing;
  }

  // Downwards: the missing ancestors, nearest the existing one first. Their results are not looked at:
  // a directory that cannot be made shows as the failure to create the file below it.
  if (foundExisting && missing > 0) directory[wcslen(directory)] = L'\\';
  while (missing > 0) {
    makeDirectory(cache, directory);
    if (--missing > 0) directory[wcslen(directory)] = L'\\';
  }
}

namespace {

int countWriters() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  int count = static_cast<int>(system.dwNumberOfProcessors);
  return count < 1 ? 1 : count > maximumWriters ? maximumWriters : count;
}

// Decoder side: a free piece, waiting for a writer to release one when all are in flight; null once
// the unpack is abandoned.
Piece* takeFreePiece(Unpacking& u) {
  lockExclusive(&u.queueLock);
  // A used piece first, whose pages are already in memory; a fresh one only when none is free.
  while (!u.stopWriting && u.freePieces == nullptr && u.piecesTaken == pieceCount) {
    sleepOnCondition(&u.pieceFreed, &u.queueLock, INFINITE);
  }
  Piece* piece = nullptr;
  if (u.stopWriting) {
  } else if (u.freePieces != nullptr) {
    piece = u.freePieces;
    u.freePieces = piece->next;
  } else {
    piece = &u.pieceStore[u.piecesTaken++];
  }
  unlockExclusive(&u.queueLock);
  return piece;
}

void handToWriter(Unpacking& u, int index, Piece* piece) {
  piece->next = nullptr;
  lockExclusive(&u.queueLock);
  Writer& writer = u.writers[index];
  if (writer.last != nullptr) {
    writer.last->next = piece;
  } else {
    writer.first = piece;
  }
  writer.last = piece;
  ++writer.queued;
  unlockExclusive(&u.queueLock);
  WakeConditionVariable(&writer.workArrived);
}

// A new file goes to the writer with the fewest pieces waiting; all its pieces follow it there.
int chooseWriter(Unpacking& u) {
  lockShared(&u.queueLock);
  int chosen = 0;
  for (int i = 1; i < u.writerCount; ++i) {
    if (u.writers[i].queued < u.writers[chosen].queued) chosen = i;
  }
  unlockShared(&u.queueLock);
  return chosen;
}

// Writer side: the next piece in order, or null once the stream has ended and the queue is empty, or
// at once when the unpack is abandoned.
Piece* takeWork(Writer& writer, Piece* done) {
  Unpacking& u = *writer.unpacking;
  lockExclusive(&u.queueLock);
  if (done != nullptr) {
    done->next = u.freePieces;
    u.freePieces = done;
    WakeConditionVariable(&u.pieceFreed);
  }
  while (!u.stopWriting && writer.first == nullptr && !u.streamEnded) {
    sleepOnCondition(&writer.workArrived, &u.queueLock, INFINITE);
  }
  Piece* piece = nullptr;
  if (!u.stopWriting && writer.first != nullptr) {
    piece = writer.first;
    writer.first = piece->next;
    if (writer.first == nullptr) writer.last = nullptr;
    --writer.queued;
  }
  unlockExclusive(&u.queueLock);
  return piece;
}

// A writer that is done, or about to report a failure, has closed its file and says so: the ending
// waits for every writer to get here before it removes the tree.
void stopBeingActive(Writer& writer) {
  Unpacking& u = *writer.unpacking;
  if (writer.file != INVALID_HANDLE_VALUE) {
    CloseHandle(writer.file);
    writer.file = INVALID_HANDLE_VALUE;
  }
  lockExclusive(&u.queueLock);
  --u.activeWriters;
  unlockExclusive(&u.queueLock);
  WakeAllConditionVariable(&u.writerStopped);
}

DWORD WINAPI runWriter(void* parameter) {
  Writer& writer = *static_cast<Writer*>(parameter);
  Unpacking& u = *writer.unpacking;
  wchar_t path[pathCapacity];
  Piece* piece = nullptr;
  while ((piece = takeWork(writer, piece)) != nullptr) {
    if (piece->flags & opensFile) {
      // The decoder has checked that the path fits.
      copyWideText(path, pathCapacity, u.directory);
      appendWideUnit(path, pathCapacity, L'\\');
      appendWideText(path, pathCapacity, piece->name);
      lockExclusive(&u.directoryLock);
      makeDirectoryChain(u.directories, path);
      unlockExclusive(&u.directoryLock);
      // Messages show the plain path; the module opens its extended-length form.
      writer.file = openFileAt(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0).release();
      if (writer.file == INVALID_HANDLE_VALUE) {
        stopBeingActive(writer);
        failOpeningForWriting(path);
      }
    }
    DWORD written = 0;
    if (piece->length > 0 && !writeToFile(writer.file, piece->data, piece->length, &written)) {
      DWORD error = GetLastError();
      stopBeingActive(writer);
      failWithSystemError("Error, couldn't unpack file to target path.", error);
    }
    if (written > 0) InterlockedExchangeAdd64(&u.bytesWritten, written);
    if (piece->flags & closesFile) {
      CloseHandle(writer.file);
      writer.file = INVALID_HANDLE_VALUE;
    }
  }
  stopBeingActive(writer);
  return 0;
}

void startWriters(Unpacking& u) {
  // One allocation for every piece, freed when the unpack is over. A piece's pages are touched only
  // when it is first used, and a small tree reuses the same few: the first touch of a page is not
  // free (about 12 us on the reference machine, natively as under Wine: 3 ms for every piece once).
  u.pieceStore = static_cast<Piece*>(malloc(sizeof(Piece) * pieceCount));
  if (u.pieceStore == nullptr) failWithMessage("Error, couldn't allocate memory.");
  lockExclusive(&u.queueLock);
  u.writerCount = countWriters();
  u.activeWriters = u.writerCount;
  for (int i = 0; i < u.writerCount; ++i) {
    u.writers[i] = Writer{nullptr, nullptr, nullptr, 0, CONDITION_VARIABLE_INIT, INVALID_HANDLE_VALUE, &u};
  }
  unlockExclusive(&u.queueLock);
  for (int i = 0; i < u.writerCount; ++i) {
    u.writers[i].thread = CreateThread(nullptr, 0, runWriter, &u.writers[i], 0, nullptr);
    if (u.writers[i].thread == nullptr) {
      DWORD error = GetLastError();
      // The writers not started hold no file; those started are stopped by the failure's ending. An
      // ending under way on another thread may be waiting for the writers already: it is told too.
      lockExclusive(&u.queueLock);
      u.activeWriters -= u.writerCount - i;
      u.writerCount = i;
      unlockExclusive(&u.queueLock);
      WakeAllConditionVariable(&u.writerStopped);
      failWithSystemError("Error, couldn't unpack file to target path.", error);
    }
  }
}

// Reads one record's content from the stream into pieces for one writer; false when the unpack was
// abandoned meanwhile.
bool passRecord(Unpacking& u, PayloadStream& stream, uint64_t size) {
  int writer = chooseWriter(u);
  uint32_t flags = opensFile;
  do {
    Piece* piece = takeFreePiece(u);
    if (piece == nullptr) return false;
    piece->flags = flags;
    piece->length = static_cast<uint32_t>(size < pieceSize ? size : pieceSize);
    if (flags & opensFile) copyWideText(piece->name, recordNameCapacity, u.recordName);
    readPayload(stream, piece->data, piece->length);
    size -= piece->length;
    if (size == 0) piece->flags |= closesFile;
    handToWriter(u, writer, piece);
    flags = 0;
  } while (size > 0);
  return true;
}

// Reads the next record's name into recordName; false at the end marker. A name that would make a
// path longer than the system's paths of the launcher can never be written: the start ends.
bool readNextRecordName(Unpacking& u, PayloadStream& stream) {
  size_t length = readSafeRecordName(stream, u.recordName);
  if (length == 0) return false;
  if (wideLength(u.directory) + 1 + length + 1 > pathCapacity) {
    failWithSystemError("Error, couldn't unpack file to target path.", ERROR_FILENAME_EXCED_RANGE);
  }
  return true;
}

}  // namespace

DWORD makeTreeDirectory(Unpacking& u, const wchar_t* directory) {
  // The security first: a failure to make it is reported, and a report runs the ending, which takes
  // the queue's lock.
  ownerOnlySecurity();
  // Made under the queue's lock, which abandonUnpacking takes too: the directory is either made before
  // the run's ending looks (and removed by it) or not at all.
  lockExclusive(&u.queueLock);
  DWORD error = ERROR_CANCELLED;
  if (!u.stopWriting) {
    copyWideText(u.directory, pathCapacity, directory);
    u.freePieces = nullptr;
    u.pieceStore = nullptr;
    u.piecesTaken = 0;
    u.writerCount = 0;
    u.activeWriters = 0;
    u.streamEnded = false;
    startDirectoryCache(u.directories, u.directory);
    // The directory itself new and the user's alone; its parents, when missing, as any directory of
    // the tree. Unlike a directory inside the tree, one that is already there does not do: a per-run
    // name's random part makes a collision practically impossible, and a staging directory was
    // cleared under the tree's lock, so someone else made it, and may still be able to write into it.
    error = makeOwnerOnlyDirectory(directory);
    if (error == ERROR_PATH_NOT_FOUND) {
      makeDirectoryChain(u.directories, directory);
      error = makeOwnerOnlyDirectory(directory);
    }
    if (error == 0) {
      rememberDirectory(u.directories, directory);
      InterlockedExchange64(&u.bytesWritten, 0);
    }
  }
  unlockExclusive(&u.queueLock);
  if (error == 0 && u.onBegin != nullptr) u.onBegin(u.onBeginContext);
  return error;
}

bool unpackPayload(Unpacking& u, PayloadStream& stream) {
  startWriters(u);
  bool whole = true;
  while (whole && readNextRecordName(u, stream)) whole = passRecord(u, stream, readRecordSize(stream));
  // The whole frame, checksum included, is checked before anything of the tree may run.
  if (whole) finishPayloadStream(stream);

  lockExclusive(&u.queueLock);
  u.streamEnded = true;
  unlockExclusive(&u.queueLock);
  for (int i = 0; i < u.writerCount; ++i) WakeConditionVariable(&u.writers[i].workArrived);
  // Every file is written and closed once its writer has ended. A writer that fails on the way
  // reports and ends the process itself: this wait then never returns.
  for (int i = 0; i < u.writerCount; ++i) {
    WaitForSingleObject(u.writers[i].thread, INFINITE);
    CloseHandle(u.writers[i].thread);
  }
  closePayloadStream(stream);
  lockExclusive(&u.queueLock);
  whole = whole && !u.stopWriting;
  free(u.pieceStore);
  u.pieceStore = nullptr;
  u.freePieces = nullptr;
  u.writerCount = 0;
  unlockExclusive(&u.queueLock);
  lockExclusive(&u.directoryLock);
  forgetDirectories(u.directories);
  unlockExclusive(&u.directoryLock);
  return whole;
}

bool abandonUnpacking(Unpacking& u, const Deadline& deadline) {
  // The other writers finish the piece they hold, close their files and end; the decoder stops at
  // its next piece. The wait looks at the deadline again now and then: another ending may move it.
  lockExclusive(&u.queueLock);
  u.stopWriting = true;
  for (int i = 0; i < u.writerCount; ++i) WakeConditionVariable(&u.writers[i].workArrived);
  WakeAllConditionVariable(&u.pieceFreed);
  for (DWORD left; u.activeWriters > 0 && (left = millisecondsLeft(deadline)) > 0;) {
    sleepOnCondition(&u.writerStopped, &u.queueLock, left < deadlineRecheckMs ? left : deadlineRecheckMs);
  }
  bool stopped = u.activeWriters == 0;
  unlockExclusive(&u.queueLock);
  return stopped;
}
