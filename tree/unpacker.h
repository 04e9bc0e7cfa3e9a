// The file tree unpacker (parent role): makes a tree's directory and writes every record below it.
//
// An unpack's state is an Unpacking of its caller's (the run's), so that one process can unpack more
// than once (a persistent launcher that cannot publish its new tree unpacks again into a per-run
// directory) and every way a run ends can stop the writers of the unpack under way.
#pragma once

#include <windows.h>

#include "base/deadline.h"
#include "base/process_state.h"
#include "payload/format.h"
#include "payload/stream_reader.h"

constexpr int directoryCacheCapacity = 1024;
constexpr int maximumWriters = 4;

// Directories known to exist, compared exactly. Entry 0 is the user's profile folder, so that a
// walk upwards from a target below it never asks the system about the folders above. It is looked up
// only when a walk first goes above root: within the tree a walk ends at its root at the latest, and
// the lookup needs the shell library, which a run whose target's parent exists then never loads
// before its child starts. Entries are heap copies, freed by forgetDirectories. One thread at a time
// (the writers hold a lock of their own around it).
struct DirectoryCache {
  wchar_t* entries[directoryCacheCapacity];  // entries[0]: the profile folder, once asked for
  int count;                                 // entries in use, entry 0 included
  bool profileFolderAsked;
  const wchar_t* root;                       // the tree below which no walk needs the profile folder
};

// An empty cache whose walks stay below root (null: no tree; the profile folder is asked for on the
// first walk that finds a directory missing).
void startDirectoryCache(DirectoryCache& cache, const wchar_t* root);
void forgetDirectories(DirectoryCache& cache);

// True when the directory is known to exist afterwards (cached, a drive "X:", created, or already there).
bool makeDirectory(DirectoryCache& cache, const wchar_t* path);

// Makes sure the directory holding path (everything before its last backslash) exists.
void makeDirectoryChain(DirectoryCache& cache, const wchar_t* path);

struct Piece;

// One writer thread: its queue of pieces in stream order, and the file it is writing.
struct Writer {
  HANDLE thread;
  Piece* first;
  Piece* last;
  int queued;
  CONDITION_VARIABLE workArrived;
  HANDLE file;  // or INVALID_HANDLE_VALUE; touched by its own thread only
  struct Unpacking* unpacking;
};

// One unpack: the directory, the pieces in flight, the writers. The queues, the free list and the
// flags are guarded by queueLock; the directory cache by directoryLock. The decoding main thread and
// the writers use it while unpackPayload runs; abandonUnpacking may come from any thread, at any time.
struct Unpacking {
  wchar_t directory[pathCapacity];  // the tree's directory, written by makeTreeDirectory
  SRWLOCK queueLock;
  CONDITION_VARIABLE pieceFreed;
  CONDITION_VARIABLE writerStopped;
  Piece* freePieces;  // LIFO, so that a small tree keeps reusing the same few pieces
  Piece* pieceStore;  // the pieces; those from piecesTaken on have never been used
  int piecesTaken;
  Writer writers[maximumWriters];
  int writerCount;
  int activeWriters;  // writers that may still hold a file open
  bool streamEnded;   // the decoder has handed over every piece
  bool stopWriting;   // the run ends: no new file, writers close what they hold and end, the decoder stops
  SRWLOCK directoryLock;
  DirectoryCache directories;
  wchar_t recordName[recordNameCapacity];  // the name being read (main thread)
  // For a progress display on another thread, read without a lock: the file bytes written since
  // makeTreeDirectory made the directory, which the writers add after each piece.
  volatile LONG64 bytesWritten;
  // Called by makeTreeDirectory, on its caller's thread and once the directory is made, before anything
  // is written into it; null for nothing. A start that never unpacks never calls it.
  void (*onBegin)(void* context);
  void* onBeginContext;
};

// Readies unpacking for a new unpack into directory (absolute) and makes that directory with
// makeOwnerOnlyDirectory, after its missing parents. Returns 0, or the system's error: a directory
// that already exists (ERROR_ALREADY_EXISTS) or cannot be made was not made by this start, and is
// never to be removed by it. Nothing is written when it fails. Returns ERROR_CANCELLED when
// abandonUnpacking came first. On success it calls unpacking.onBegin, if set.
DWORD makeTreeDirectory(Unpacking& unpacking, const wchar_t* directory);

// Writes every file of the stream below the directory that makeTreeDirectory made, creating
// directories as names need them, then reads the frame to its end (its checksum, and nothing after the
// end marker) and closes the stream. The main thread decodes while writer threads create and write
// the files. True: every file is written and closed. False: abandonUnpacking stopped it; the writers
// have ended and hold no file, and what was written stays for the caller's ending to remove. Any
// damage ends the process with "Error, couldn't decode attached data.", possibly after files were
// written; a file that cannot be created or written ends it with that file's message, a name too long
// for a path with "Error, couldn't unpack file to target path.", whichever failure comes first.
bool unpackPayload(Unpacking& unpacking, PayloadStream& stream);

// Stops the unpack of unpacking for good, from any thread: no file or directory is created after it
// returns, and every writer has closed the file it was writing (Windows keeps a directory whose file
// is still open), unless deadline came first: false then, and a writer still in the middle of its
// piece closes its file once done. A decoder that waits for a free piece, or comes to its next file,
// stops too. Safe before makeTreeDirectory and after unpackPayload; on a writer that reports a failure,
// after it has closed its own file.
bool abandonUnpacking(Unpacking& unpacking, const Deadline& deadline);
