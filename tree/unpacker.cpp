#include "tree/unpacker.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/wide_text.h"
#include "paths/path_template.h"
#include "payload/record_reader.h"
#include "payload/stream_reader.h"
#include "tree/file_system.h"
#include "tree/tree_security.h"

namespace {

constexpr int directoryCacheCapacity = 1024;

// Decoding and writing overlap: the main thread decodes the stream into pieces of at most pieceSize
// content bytes and hands them to writer threads, which create the directories and files and write
// them. pieceCount pieces, 16 MiB of content, are all that is ever in flight, whatever the tree; a
// file larger than a piece travels as several, all to the same writer, in order.
constexpr size_t pieceSize = 65536;
constexpr int pieceCount = 256;

// Writers: one per processor, at least one and at most four. Under Wine on two cores, decoding the
// reference tree takes about half as long as writing it, so one writer beside the decoder already
// hides the decoding, and a second one (each file creation waits on the system, not on the processor)
// shortens the writing further; beyond one per core they only contend. On Windows, where an
// antivirus scans every new file, creation dominates even more and a few writers help more.
constexpr int maximumWriters = 4;

enum PieceFlags : uint32_t {
  opensFile = 1,   // create the file named by name before writing
  closesFile = 2,  // the file's last piece: close it after writing
};

struct Piece {
  Piece* next;                        // in a writer's queue or in the free list
  uint32_t flags;
  uint32_t length;                    // content bytes in data
  wchar_t name[recordNameCapacity];   // the record's name, in a piece that opens its file
  uint8_t data[pieceSize];
};

struct Writer {
  HANDLE thread;
  Piece* first;  // its queue, in stream order
  Piece* last;
  int queued;
  CONDITION_VARIABLE workArrived;
  HANDLE file;   // the file it is writing, or INVALID_HANDLE_VALUE; touched by its own thread only
};

// Everything below is guarded by queueLock: the queues, the free list and the three flags.
SRWLOCK queueLock = SRWLOCK_INIT;
CONDITION_VARIABLE pieceFreed = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE writerStopped = CONDITION_VARIABLE_INIT;
Piece* freePieces;        // LIFO, so that a small tree keeps reusing the same few pieces
Piece* pieceStore;        // pieceCount pieces; those from piecesTaken on have never been used
int piecesTaken;
Writer writers[maximumWriters];
int writerCount;
int activeWriters;        // writers that may still hold a file open
bool streamEnded;         // the decoder has handed over every piece
bool stopWriting;         // a failure: writers close what they hold and end

// The directory cache and the system's directory calls, shared by the writers.
SRWLOCK directoryLock = SRWLOCK_INIT;

wchar_t recordName[recordNameCapacity];  // the name being read, with its terminator (main thread)
wchar_t recordPath[pathCapacity];        // the unpack directory, a backslash, recordName (main thread)
wchar_t unpackDirectory[pathCapacity];   // where unpackPayload writes; set before its writers start

// Directories known to exist, compared exactly. Entry 0 is the user's profile folder, so that a
// walk upwards from a target below it never asks the system about the folders above. It is looked up
// only when a walk first goes above the unpack directory: within the tree a walk ends at its root
// at the latest, and the lookup needs the shell library, which a run whose target's parent exists
// then never loads before its child starts. Entries are never freed.
wchar_t* directoryCache[directoryCacheCapacity];
int directoryCacheCount = 1;  // entry 0 is kept for the profile folder
bool profileFolderAsked;

bool isBelowUnpackDirectory(const wchar_t* path) {
  size_t length = wcslen(unpackDirectory);
  return length > 0 && wcsncmp(path, unpackDirectory, length) == 0 && path[length] == L'\\';
}

void rememberDirectory(const wchar_t* path) {
  if (directoryCacheCount >= directoryCacheCapacity) return;
  // A failed copy is simply not remembered: the next file in that directory asks the system again.
  wchar_t* copy = _wcsdup(path);
  if (copy != nullptr) directoryCache[directoryCacheCount++] = copy;
}

void seedDirectoryCache() {
  static wchar_t home[pathCapacity];
  profileFolderAsked = true;
  if (!expandPathTemplate(home, L"{HOME}", pathCapacity)) failTemplateExpansion(L"{HOME}");
  directoryCache[0] = _wcsdup(home);  // a failed copy leaves the entry empty, as for any other
}

// Reads the next record's name and joins it to directory in recordPath; false at the end marker.
bool readNextRecordPath(const wchar_t* directory) {
  if (readSafeRecordName(recordName) == 0) return false;
  copyWideText(recordPath, pathCapacity, directory);
  appendWideUnit(recordPath, pathCapacity, L'\\');
  appendWideText(recordPath, pathCapacity, recordName);
  return true;
}

}  // namespace

bool makeDirectory(const wchar_t* path) {
  for (int i = 0; i < directoryCacheCount; ++i) {
    if (directoryCache[i] != nullptr && wcscmp(directoryCache[i], path) == 0) return true;
  }
  if (wcslen(path) == 2 && path[1] == L':') return true;  // a drive is never created
  // ERROR_ALREADY_EXISTS counts as success whatever stands there: below the unpack directory only its
  // user can have made it (above it, the folders are whatever they were), and a file in the way shows
  // up as the failure to create the file below it, with that file's path in the message.
  DWORD error = createDirectoryAt(path, nullptr);
  if (error != 0 && error != ERROR_ALREADY_EXISTS) {
    if (!profileFolderAsked && !isBelowUnpackDirectory(path)) seedDirectoryCache();  // the walk leaves the tree
    return false;
  }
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

namespace {

int countWriters() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  int count = static_cast<int>(system.dwNumberOfProcessors);
  return count < 1 ? 1 : count > maximumWriters ? maximumWriters : count;
}

// Decoder side: a free piece, waiting for a writer to release one when all are in flight.
Piece* takeFreePiece() {
  AcquireSRWLockExclusive(&queueLock);
  // A used piece first, whose pages are already in memory; a fresh one only when none is free.
  while (freePieces == nullptr && piecesTaken == pieceCount) {
    SleepConditionVariableSRW(&pieceFreed, &queueLock, INFINITE, 0);
  }
  Piece* piece = freePieces;
  if (piece != nullptr) {
    freePieces = piece->next;
  } else {
    piece = &pieceStore[piecesTaken++];
  }
  ReleaseSRWLockExclusive(&queueLock);
  return piece;
}

void handToWriter(int index, Piece* piece) {
  piece->next = nullptr;
  AcquireSRWLockExclusive(&queueLock);
  Writer& writer = writers[index];
  if (writer.last != nullptr) {
    writer.last->next = piece;
  } else {
    writer.first = piece;
  }
  writer.last = piece;
  ++writer.queued;
  ReleaseSRWLockExclusive(&queueLock);
  WakeConditionVariable(&writer.workArrived);
}

// A new file goes to the writer with the fewest pieces waiting; all its pieces follow it there.
int chooseWriter() {
  AcquireSRWLockShared(&queueLock);
  int chosen = 0;
  for (int i = 1; i < writerCount; ++i) {
    if (writers[i].queued < writers[chosen].queued) chosen = i;
  }
  ReleaseSRWLockShared(&queueLock);
  return chosen;
}

// Writer side: the next piece in order, or null once the stream has ended and the queue is empty, or
// at once when a failure stops the writing.
Piece* takeWork(Writer& writer, Piece* done) {
  AcquireSRWLockExclusive(&queueLock);
  if (done != nullptr) {
    done->next = freePieces;
    freePieces = done;
    WakeConditionVariable(&pieceFreed);
  }
  while (!stopWriting && writer.first == nullptr && !streamEnded) {
    SleepConditionVariableSRW(&writer.workArrived, &queueLock, INFINITE, 0);
  }
  Piece* piece = nullptr;
  if (!stopWriting && writer.first != nullptr) {
    piece = writer.first;
    writer.first = piece->next;
    if (writer.first == nullptr) writer.last = nullptr;
    --writer.queued;
  }
  ReleaseSRWLockExclusive(&queueLock);
  return piece;
}

// A writer that is done, or about to report a failure, has closed its file and says so: the failure
// cleanup waits for every writer to get here before it removes the tree.
void stopBeingActive(Writer& writer) {
  if (writer.file != INVALID_HANDLE_VALUE) {
    CloseHandle(writer.file);
    writer.file = INVALID_HANDLE_VALUE;
  }
  AcquireSRWLockExclusive(&queueLock);
  --activeWriters;
  ReleaseSRWLockExclusive(&queueLock);
  WakeAllConditionVariable(&writerStopped);
}

DWORD WINAPI runWriter(void* parameter) {
  Writer& writer = *static_cast<Writer*>(parameter);
  wchar_t path[pathCapacity];
  Piece* piece = nullptr;
  while ((piece = takeWork(writer, piece)) != nullptr) {
    if (piece->flags & opensFile) {
      copyWideText(path, pathCapacity, unpackDirectory);
      appendWideUnit(path, pathCapacity, L'\\');
      appendWideText(path, pathCapacity, piece->name);
      AcquireSRWLockExclusive(&directoryLock);
      makeDirectoryChain(path);
      ReleaseSRWLockExclusive(&directoryLock);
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
    if (piece->flags & closesFile) {
      CloseHandle(writer.file);
      writer.file = INVALID_HANDLE_VALUE;
    }
  }
  stopBeingActive(writer);
  return 0;
}

void startWriters() {
  // One allocation for every piece, kept until the process ends. A piece's pages are touched only
  // when it is first used, and a small tree reuses the same few: the first touch of a page is not
  // free (about 12 us on the reference machine, natively as under Wine: 3 ms for every piece once).
  pieceStore = static_cast<Piece*>(malloc(sizeof(Piece) * pieceCount));
  if (pieceStore == nullptr) failWithMessage("Error, couldn't allocate memory.");
  writerCount = countWriters();
  activeWriters = writerCount;
  for (int i = 0; i < writerCount; ++i) {
    writers[i].file = INVALID_HANDLE_VALUE;
    InitializeConditionVariable(&writers[i].workArrived);
  }
  for (int i = 0; i < writerCount; ++i) {
    writers[i].thread = CreateThread(nullptr, 0, runWriter, &writers[i], 0, nullptr);
    if (writers[i].thread == nullptr) {
      DWORD error = GetLastError();
      // The writers already started hold no file yet; the cleanup stops them.
      AcquireSRWLockExclusive(&queueLock);
      activeWriters -= writerCount - i;
      ReleaseSRWLockExclusive(&queueLock);
      failWithSystemError("Error, couldn't unpack file to target path.", error);
    }
  }
}

// Reads one record's content from the stream into pieces for one writer.
void passRecord(uint64_t size) {
  int writer = chooseWriter();
  uint32_t flags = opensFile;
  do {
    Piece* piece = takeFreePiece();
    piece->flags = flags;
    piece->length = static_cast<uint32_t>(size < pieceSize ? size : pieceSize);
    if (flags & opensFile) copyWideText(piece->name, recordNameCapacity, recordName);
    readPayload(piece->data, piece->length);
    size -= piece->length;
    if (size == 0) piece->flags |= closesFile;
    handToWriter(writer, piece);
    flags = 0;
  } while (size > 0);
}

}  // namespace

void unpackPayload(const wchar_t* directory) {
  copyWideText(unpackDirectory, pathCapacity, directory);
  // The directory itself new and the user's alone; its parents, when missing, as any directory of the
  // tree. Unlike a directory inside the tree, one that is already there does not do: a per-run name's
  // random part makes a collision practically impossible, and a staging directory was cleared under
  // the tree's lock, so someone else made it, and may still be able to write into it.
  DWORD error = makeOwnerOnlyDirectory(directory);
  if (error == ERROR_PATH_NOT_FOUND) {
    makeDirectoryChain(directory);
    error = makeOwnerOnlyDirectory(directory);
  }
  if (error != 0) {
    // Not this start's directory: neither a failure nor a console event may remove it.
    setFailureCleanup(nullptr);
    InterlockedExchange(&removeTargetOnExit, 0);
    failOpeningForWriting(directory);
  }
  rememberDirectory(directory);
  startWriters();
  while (readNextRecordPath(unpackDirectory)) passRecord(readRecordSize());
  // The whole frame, checksum included, is checked before anything of the tree may run.
  finishPayloadStream();

  AcquireSRWLockExclusive(&queueLock);
  streamEnded = true;
  ReleaseSRWLockExclusive(&queueLock);
  for (int i = 0; i < writerCount; ++i) WakeConditionVariable(&writers[i].workArrived);
  // Every file is written and closed once its writer has ended. A writer that fails on the way
  // reports and ends the process itself: this wait then never returns.
  for (int i = 0; i < writerCount; ++i) {
    WaitForSingleObject(writers[i].thread, INFINITE);
    CloseHandle(writers[i].thread);
  }
  closePayloadStream();
}

void abandonUnpacking() {
  // Runs on the thread that reports the first failure, the decoder or a writer (which has already
  // closed its own file): the other writers finish the piece they hold, close their files and end.
  AcquireSRWLockExclusive(&queueLock);
  stopWriting = true;
  for (int i = 0; i < writerCount; ++i) WakeConditionVariable(&writers[i].workArrived);
  while (activeWriters > 0) SleepConditionVariableSRW(&writerStopped, &queueLock, INFINITE, 0);
  ReleaseSRWLockExclusive(&queueLock);
}
