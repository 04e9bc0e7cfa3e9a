#include "tree/persistent_tree.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "base/fatal.h"
#include "base/process_state.h"
#include "base/wide_text.h"
#include "payload/embedded_block.h"
#include "payload/format.h"
#include "payload/record_name.h"
#include "payload/stream_reader.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/tree_security.h"
#include "tree/tree_walk.h"
#include "tree/unpacker.h"

namespace {

constexpr wchar_t markerName[] = WIDE_TEXT_OF(TREE_MARKER_NAME_TEXT);
constexpr wchar_t lockSuffix[] = WIDE_TEXT_OF(TREE_LOCK_SUFFIX_TEXT);
constexpr wchar_t stagingSuffix[] = WIDE_TEXT_OF(TREE_STAGING_SUFFIX_TEXT);
constexpr wchar_t trashSuffix[] = WIDE_TEXT_OF(TREE_TRASH_SUFFIX_TEXT);

// How long a start waits for a run that unpacks, repairs or retires the tree (it may be writing
// hundreds of megabytes past a virus scanner); past that it runs from a per-run directory instead.
constexpr DWORD lockHolderWaitMs = 120000;
constexpr DWORD lockPollMs = 20;
// A lock file that its last holder is deleting refuses opens with ERROR_ACCESS_DENIED for a moment;
// a folder that the user may not write refuses them for good. One pause of the retry policy.
constexpr int accessDeniedRetries = 1;
// Seen this often, shared holders of a lock that this run failed to take exclusively are running
// instances, not another start's probe of a few microseconds.
constexpr int runningInstanceSightings = 3;
// Renames right after a tree was written meet virus scanners and indexers holding its new files: five
// seconds of the retry policy's pauses.
constexpr int renameRetries = 50;

constexpr size_t markerBufferSize = 65536;  // the marker writer's: holds any line (a name of 1023 units is 3069 bytes)
// A marker of a million files is about 64 MB; anything larger is no marker this launcher wrote.
constexpr uint64_t maximumMarkerSize = 64u << 20;

volatile LONG trashSerial;  // makes each name a process gives to something it moves aside unique

// ---- names ----

void joinPath(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  copyWideText(out, pathCapacity, directory);
  appendWideUnit(out, pathCapacity, L'\\');
  appendWideText(out, pathCapacity, name);
}

bool isIdentityUnit(wchar_t unit) {
  return (unit >= L'a' && unit <= L'z') || (unit >= L'2' && unit <= L'7');
}

bool startsWith(const wchar_t* text, const wchar_t* prefix) {
  while (*prefix != 0) {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

bool equal(const wchar_t* a, const wchar_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// A name in the tree folder that belongs to a tree: <identity> followed by "", ".lock", ".staging" or
// ".trash-..."; *suffix then points behind the identity. Anything else in the folder is never touched.
bool splitTreeName(const wchar_t* name, const wchar_t** suffix) {
  for (size_t i = 0; i < treeIdentityLength; ++i) {
    if (!isIdentityUnit(name[i])) return false;
  }
  const wchar_t* rest = name + treeIdentityLength;
  if (rest[0] != 0 && !equal(rest, lockSuffix) && !equal(rest, stagingSuffix) && !startsWith(rest, trashSuffix)) {
    return false;
  }
  *suffix = rest;
  return true;
}

// ---- locks ----

enum class LockResult { held, busy, unavailable };

enum class LockMode {
  shared,     // a running instance: inheritable, so that the child holds it too
  probe,      // shared, for a moment: is anyone holding it exclusively?
  exclusive,  // unpacking, swapping: no one else may hold it
  retiring,   // exclusive, and the lock file goes when it is closed
};

LockResult openLock(PersistentTree& t, const wchar_t* path, LockMode mode, OwnedHandle* handle) {
  DWORD access = GENERIC_READ;
  DWORD sharing = FILE_SHARE_READ;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (mode == LockMode::exclusive || mode == LockMode::retiring) {
    access = GENERIC_READ | GENERIC_WRITE;
    sharing = 0;
  }
  if (mode == LockMode::retiring) {
    access |= DELETE;
    flags |= FILE_FLAG_DELETE_ON_CLOSE;
  }
  // The security counts only when the open creates the file.
  SECURITY_ATTRIBUTES security = {sizeof security, ownerOnlySecurity(), mode == LockMode::shared};
  bool madeFolder = false;
  for (int denied = 0;;) {
    *handle = openFileAt(path, access, sharing, &security, OPEN_ALWAYS, flags);
    DWORD error = GetLastError();
    if (handle->valid()) return LockResult::held;
    if (error == ERROR_SHARING_VIOLATION) return LockResult::busy;
    if (error == ERROR_PATH_NOT_FOUND && !madeFolder && mode != LockMode::retiring) {
      // The first start of a template: its folder does not exist yet, and is made the user's alone,
      // as the trees in it; the folders above it are made as any. Whether the folder could be made
      // shows in the next open. (Not on the removal thread: the unpacker's directory cache is the main
      // thread's.)
      makeDirectoryChain(t.folders, t.folder);
      makeOwnerOnlyDirectory(t.folder);
      madeFolder = true;
      continue;
    }
    if (error != ERROR_ACCESS_DENIED || !retryWhileBusy(error, denied++, accessDeniedRetries)) {
      return LockResult::unavailable;
    }
  }
}

// Waits until no one holds the lock exclusively (a run unpacking, swapping or retiring the tree). False
// when the start (at tick count since) has waited lockHolderWaitMs in all, or the lock cannot be had.
bool waitForExclusiveHolder(PersistentTree& t, DWORD since) {
  for (;;) {
    OwnedHandle probe;
    LockResult result = openLock(t, t.lockPath, LockMode::probe, &probe);
    if (result == LockResult::held) return true;
    if (result == LockResult::unavailable || GetTickCount() - since > lockHolderWaitMs) return false;
    Sleep(lockPollMs);
  }
}

enum class ExclusiveLock {
  held,       // *handle holds the lock exclusively
  lookAgain,  // another run held it exclusively and is done: the tree may be whole now
  inUse,      // running instances hold it: their tree must not be touched
  failed,     // the lock cannot be had (folder not writable, waited too long)
};

ExclusiveLock takeExclusiveLock(PersistentTree& t, OwnedHandle* handle, DWORD since) {
  for (int sightings = 0;;) {
    LockResult result = openLock(t, t.lockPath, LockMode::exclusive, handle);
    if (result == LockResult::held) return ExclusiveLock::held;
    if (result == LockResult::unavailable) return ExclusiveLock::failed;
    // Held by someone. Only shared holders let a probe in: running instances, or for a moment another
    // start's probe.
    OwnedHandle probe;
    result = openLock(t, t.lockPath, LockMode::probe, &probe);
    if (result == LockResult::unavailable) return ExclusiveLock::failed;
    if (result == LockResult::busy) {
      return waitForExclusiveHolder(t, since) ? ExclusiveLock::lookAgain : ExclusiveLock::failed;
    }
    probe.close();
    if (++sightings >= runningInstanceSightings) return ExclusiveLock::inUse;
    // Starts that probe each other back off by different pauses.
    Sleep(lockPollMs + GetCurrentProcessId() % 16);
  }
}

// ---- moving directories ----

// Renames path (a tree or a staging directory of identity, in the tree folder) to a trash name that
// the removal thread of this or a later start deletes. True when path is gone.
bool moveAside(PersistentTree& t, const wchar_t* path, const wchar_t* identity, int retries) {
  wchar_t name[treeIdentityLength + 64];
  copyWideText(name, sizeof name / sizeof name[0], identity);
  appendWideText(name, sizeof name / sizeof name[0], trashSuffix);
  appendDecimal(name, sizeof name / sizeof name[0], GetCurrentProcessId());
  appendWideUnit(name, sizeof name / sizeof name[0], L'-');
  appendDecimal(name, sizeof name / sizeof name[0], static_cast<uint64_t>(InterlockedIncrement(&trashSerial)));
  wchar_t trash[pathCapacity];
  joinPath(trash, t.folder, name);
  return renameEntry(path, trash, retries) == 0;
}

// ---- the marker ----

struct MarkerWriter {
  HANDLE file;
  char* buffer;  // markerBufferSize bytes, the caller's
  size_t used;
  uint64_t files;
  bool written;
};

void writeMarkerBytes(MarkerWriter& writer, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (writer.used == markerBufferSize) {
      DWORD done = 0;
      writer.written = writer.written && writeToFile(writer.file, writer.buffer, markerBufferSize, &done);
      writer.used = 0;
    }
    writer.buffer[writer.used++] = bytes[i];
  }
}

void writeMarkerText(MarkerWriter& writer, const char* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  writeMarkerBytes(writer, text, length);
}

void writeMarkerNumber(MarkerWriter& writer, uint64_t value) {
  char digits[decimalDigitsCapacity];
  writeMarkerBytes(writer, digits, formatDecimal(value, digits));
}

// The identity is ASCII: each unit is one byte of the marker.
void writeMarkerIdentity(MarkerWriter& writer, const wchar_t* identity) {
  for (const wchar_t* unit = identity; *unit != 0; ++unit) {
    char byte = static_cast<char>(*unit);
    writeMarkerBytes(writer, &byte, 1);
  }
}

bool listFileInMarker(const wchar_t* path, size_t rootLength, uint64_t size, unsigned long attributes, unsigned long,
                      void* context) {
  auto& writer = *static_cast<MarkerWriter*>(context);
  const wchar_t* name = path + rootLength + 1;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || equal(name, markerName)) return true;
  char utf8[recordNameCapacity * 3];
  int length = WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (length <= 1) {
    writer.written = false;
    return false;
  }
  writeMarkerNumber(writer, size);
  writeMarkerBytes(writer, " ", 1);
  writeMarkerBytes(writer, utf8, static_cast<size_t>(length - 1));
  writeMarkerBytes(writer, "\n", 1);
  ++writer.files;
  return true;
}

bool finishDirectory(const wchar_t*, void*) {
  return true;
}

bool lineIsFirstMarkerLine(const char* line, const wchar_t* identity) {
  for (const char* prefix = treeMarkerFirstLinePrefix; *prefix != 0; ++prefix, ++line) {
    if (*line != *prefix) return false;
  }
  for (; *identity != 0; ++identity, ++line) {
    if (static_cast<wchar_t>(static_cast<unsigned char>(*line)) != *identity) return false;
  }
  return *line == 0;
}

// Reads a decimal number that ends at a blank or the end of the line; null when there is none.
const char* parseNumber(const char* text, uint64_t* value) {
  *value = 0;
  const char* start = text;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (*value > (UINT64_MAX - digit) / 10) return nullptr;
    *value = *value * 10 + digit;
  }
  return text == start ? nullptr : text;
}

OwnedHandle openMarker(const wchar_t* directory) {
  wchar_t path[pathCapacity];
  joinPath(path, directory, markerName);
  // Sharing delete too: a check must never stand in the way of a repair or a retirement.
  return openFileAt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN);
}

// True when the marker at directory begins with identity's line. The line has one length, the prefix's,
// an identity's and its LF: one read of that many bytes.
bool markerNamesIdentity(const wchar_t* directory, const wchar_t* identity) {
  OwnedHandle marker = openMarker(directory);
  if (!marker.valid()) return false;
  constexpr DWORD lineLength = sizeof treeMarkerFirstLinePrefix - 1 + treeIdentityLength + 1;
  char line[lineLength];
  DWORD got = 0;
  if (!readFromFile(marker.get(), line, lineLength, &got) || got != lineLength || line[lineLength - 1] != '\n') {
    return false;
  }
  line[lineLength - 1] = 0;
  return lineIsFirstMarkerLine(line, identity);
}

// ---- checking one file ----

// Checks one "<size> <name>" line, from line to lineEnd (its LF): the file exists below tree, with that
// size. The text is only read: other threads check the lines around it.
bool checkMarkerLine(const char* line, const char* lineEnd, const wchar_t* tree) {
  uint64_t size = 0;
  const char* blank = parseNumber(line, &size);  // stops at the LF at the latest
  if (blank == nullptr || *blank != ' ' || blank + 1 >= lineEnd) return false;
  wchar_t name[recordNameCapacity];
  // Fails for a name of more units than a record name holds: no tree has it.
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, blank + 1, static_cast<int>(lineEnd - blank - 1),
                                  name, static_cast<int>(recordNameCapacity - 1));
  if (units <= 0 || checkRecordName(name, static_cast<size_t>(units)).fault != RecordNameFault::none) return false;
  name[units] = 0;
  // A name too long for the path was never unpacked: the marker is not this tree's.
  if (wideLength(tree) + 1 + static_cast<size_t>(units) + 1 > pathCapacity) return false;
  wchar_t path[pathCapacity];
  joinPath(path, tree, name);
  // One attribute query per listed file rather than a listing per directory: under Wine a directory
  // listing costs as much as some thirty of these queries (the reference tree's 581 listings take
  // about 200 ms, the queries for its 3,061 files 35 ms); on a local NTFS volume they cost the same.
  return fileHasSize(path, size);
}

// Checking the files' lines on several threads: on a warm start of a tree of thousands of files the
// attribute queries are most of the start's own time, and each waits on the file system rather than
// the processor. Every file is still looked at. Under Wine, which serialises part of each query, the
// reference tree's 3,061 queries took 35 ms on one thread and 23 to 31 ms on two (four: no better);
// a local NTFS volume answers from its cache on every processor at once. Below this many files the
// threads' start costs more than it saves.
constexpr size_t filesPerCheckThread = 256;
constexpr int maximumCheckThreads = 4;
// Enough for checkMarkerLine's name and path on the stack, with room to spare.
constexpr SIZE_T checkThreadStack = 256 * 1024;
// The lines are taken in pieces of about this many bytes (a hundred lines or so, a millisecond of
// queries) by whichever thread is free: under Wine a new thread runs only some milliseconds after its
// start, and a fixed share of the lines would have kept the main thread waiting for it that long.
constexpr size_t checkPieceBytes = 4096;

// The file lines of a marker, checked by several threads at once: each claims the next piece, and a
// line belongs to the piece that holds its first byte.
struct MarkerLines {
  const char* first;  // the first file line
  const char* end;    // behind the last file line's LF
  const wchar_t* tree;
  volatile LONG64 claimed;  // bytes from first handed out so far
  volatile LONG damaged;    // set by the thread that finds a fault: the others stop at their next line
  volatile LONG64 files;    // lines found good
};

DWORD WINAPI checkMarkerPieces(void* argument) {
  MarkerLines& lines = *static_cast<MarkerLines*>(argument);
  const LONG64 total = lines.end - lines.first;
  LONG64 good = 0;
  for (;;) {
    LONG64 from = InterlockedExchangeAdd64(&lines.claimed, static_cast<LONG64>(checkPieceBytes));
    if (from >= total) break;
    LONG64 to = from + static_cast<LONG64>(checkPieceBytes);
    const char* pieceEnd = lines.first + (to < total ? to : total);
    const char* line = lines.first + from;
    // A line that began in the piece before is that piece's. Every line ends in an LF before end.
    if (from > 0 && line[-1] != '\n') line = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(lines.end - line))) + 1;
    while (line < pieceEnd) {
      if (lines.damaged != 0) return 0;
      const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(lines.end - line)));
      if (!checkMarkerLine(line, lineEnd, lines.tree)) {
        InterlockedExchange(&lines.damaged, 1);
        return 0;
      }
      ++good;
      line = lineEnd + 1;
    }
  }
  InterlockedExchangeAdd64(&lines.files, good);
  return 0;
}

int checkThreadCount(size_t lines) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  size_t count = lines / filesPerCheckThread;
  if (count > system.dwNumberOfProcessors) count = system.dwNumberOfProcessors;
  if (count > static_cast<size_t>(maximumCheckThreads)) count = maximumCheckThreads;
  return count < 1 ? 1 : static_cast<int>(count);
}

// Checks the file lines between first and end (behind the last LF, which ends every line): every one
// names a file of tree with its size. files: how many there are.
bool checkFileLines(const char* first, const char* end, const wchar_t* tree, uint64_t* files) {
  size_t lines = 0;
  for (const char* at = first; at < end; ++at) lines += *at == '\n';
  MarkerLines work = {first, end, tree, 0, 0, 0};
  HANDLE threads[maximumCheckThreads] = {};
  int count = checkThreadCount(lines);
  // A thread that cannot be had leaves its pieces to the others; this thread takes pieces too.
  for (int i = 1; i < count; ++i) {
    threads[i] = CreateThread(nullptr, checkThreadStack, checkMarkerPieces, &work, STACK_SIZE_PARAM_IS_A_RESERVATION,
                              nullptr);
  }
  checkMarkerPieces(&work);
  for (int i = 1; i < count; ++i) {
    if (threads[i] == nullptr) continue;
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
  }
  *files = static_cast<uint64_t>(work.files);
  return work.damaged == 0;
}

// The marker, whole in text (size bytes; its first and end lines are terminated in place): its first
// line names identity, each file line names a file of tree with its size, and its end line counts
// them; nothing follows.
bool checkMarkerText(char* text, size_t size, const wchar_t* tree, const wchar_t* identity) {
  if (size == 0 || text[size - 1] != '\n') return false;
  char* firstEnd = static_cast<char*>(memchr(text, '\n', size));
  *firstEnd = 0;
  if (!lineIsFirstMarkerLine(text, identity)) return false;
  // The end line is the last one: it starts behind the LF before the final one.
  char* endLine = text + size - 1;
  while (endLine > firstEnd + 1 && endLine[-1] != '\n') --endLine;
  if (endLine <= firstEnd) return false;  // no line after the first
  text[size - 1] = 0;
  const char* number = endLine;
  for (const char* prefix = treeMarkerEndLinePrefix; *prefix != 0; ++prefix, ++number) {
    if (*number != *prefix) return false;
  }
  uint64_t count = 0;
  const char* after = parseNumber(number, &count);
  if (after == nullptr || *after != 0) return false;
  uint64_t files = 0;
  return checkFileLines(firstEnd + 1, endLine, tree, &files) && files == count;
}

// ---- unpacking and publishing ----

// Unpacks the payload into the staging directory, writes the marker, and renames the directory into
// place, moving a damaged tree aside first. Called with the lock held exclusively. False when the tree
// could not be published; nothing of this run's staging is left then.
bool publishTree(PersistentTree& t, Unpacking& unpacking, PayloadStream& stream) {
  const wchar_t* identity = t.identity;
  // A staging directory here is what a run that died while unpacking left: no one else unpacks while
  // this run holds the lock.
  if (existsAt(t.stagingPath) && !moveAside(t, t.stagingPath, identity, renameRetries) &&
      !deleteDirectoryTree(t.stagingPath, nullptr)) {
    return false;
  }
  openPayloadStream(stream);
  // The unpacker makes the staging directory, the user's alone; the published tree keeps that
  // security through the rename. A damaged payload ends the process inside the unpacker; what it wrote
  // goes with it.
  InterlockedExchange(&t.stagingInProgress, 1);
  DWORD error = makeTreeDirectory(unpacking, t.stagingPath);
  if (error == ERROR_CANCELLED) return false;
  if (error != 0) {
    InterlockedExchange(&t.stagingInProgress, 0);
    failOpeningForWriting(t.stagingPath);
  }
  // Abandoned: the run ends, and its ending removes the staging directory.
  if (!unpackPayload(unpacking, stream)) return false;
  InterlockedExchange(&t.stagingInProgress, 0);

  bool published = writeTreeMarker(t.stagingPath, identity);
  // A damaged tree is swapped out only now, so that it is not missing for a whole unpacking. If it
  // cannot be moved (something outside the launcher holds one of its files), this start runs from a
  // per-run directory.
  if (published && existsAt(t.path)) published = moveAside(t, t.path, identity, renameRetries);
  if (published) {
    DWORD error = renameEntry(t.stagingPath, t.path, renameRetries);
    // A tree that appeared meanwhile is checked and used as it is.
    published = error == 0 || error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  }
  if (existsAt(t.stagingPath)) deleteDirectoryTree(t.stagingPath, nullptr);
  return published;
}

// ---- retiring older trees (the removal thread) ----

// Retires the tree of identity x: when no instance holds its lock, its tree (if it carries a marker)
// and its staging directory are moved aside and its lock file goes.
void retireTree(PersistentTree& t, const wchar_t* x) {
  wchar_t path[pathCapacity];
  joinPath(path, t.folder, x);
  size_t treeLength = wideLength(path);
  appendWideText(path, pathCapacity, lockSuffix);
  OwnedHandle lock;
  if (openLock(t, path, LockMode::retiring, &lock) != LockResult::held) return;  // in use, or being retired
  path[treeLength] = 0;
  wchar_t marker[pathCapacity];
  joinPath(marker, path, markerName);
  if (existsAt(marker)) moveAside(t, path, x, 0);
  appendWideText(path, pathCapacity, stagingSuffix);
  if (existsAt(path)) moveAside(t, path, x, 0);
}

// What the removal thread does with an entry of the tree folder.
enum class FolderEntry {
  kept,        // this build's tree, lock or staging, or anything not named as a tree's
  otherBuild,  // another identity's tree, lock or staging: retired when no instance holds it
  movedAside,  // a directory that a retirement or a repair moved aside: deleted
};

FolderEntry classifyFolderEntry(const PersistentTree& t, const WIN32_FIND_DATAW& found, wchar_t* identity) {
  const wchar_t* suffix = nullptr;
  if (!splitTreeName(found.cFileName, &suffix)) return FolderEntry::kept;
  for (size_t i = 0; i < treeIdentityLength; ++i) identity[i] = found.cFileName[i];
  identity[treeIdentityLength] = 0;
  if (startsWith(suffix, trashSuffix)) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderEntry::movedAside : FolderEntry::kept;
  }
  return equal(identity, t.identity) ? FolderEntry::kept : FolderEntry::otherBuild;
}

// One pass over the tree folder: retiring (first pass) or deleting what was moved aside (second pass).
void sweepTreeFolder(PersistentTree& t, bool deleting) {
  DirectoryListing listing;
  if (!listing.open(t.folder)) return;
  while (listing.next()) {
    if (t.removal.stop != 0) break;
    const WIN32_FIND_DATAW& found = listing.entry();
    wchar_t identity[treeIdentityLength + 1];
    FolderEntry kind = classifyFolderEntry(t, found, identity);
    if (deleting && kind == FolderEntry::movedAside) {
      wchar_t path[pathCapacity];
      joinPath(path, t.folder, found.cFileName);
      deleteDirectoryTree(path, &t.removal.stop);
    } else if (!deleting && kind == FolderEntry::otherBuild) {
      retireTree(t, identity);
    }
  }
}

DWORD WINAPI removeOldTrees(void* tree) {
  PersistentTree& t = *static_cast<PersistentTree*>(tree);
  sweepTreeFolder(t, false);
  sweepTreeFolder(t, true);
  return 0;
}

}  // namespace

bool holdPersistentTree(const wchar_t* directory, const wchar_t* identity) {
  wchar_t lock[pathCapacity];
  copyWideText(lock, pathCapacity, directory);
  appendWideText(lock, pathCapacity, lockSuffix);
  // Shared as a running instance holds it, and inheritable as the parent's hold is; an existing lock
  // file only: a missing one means that the tree is gone or going.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  OwnedHandle held = openFileAt(lock, GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!held.valid()) return false;
  // Under the hold nothing retires or swaps the tree: it is this identity's, or it was moved aside.
  if (!markerNamesIdentity(directory, identity)) return false;
  held.release();  // held until the process ends
  return true;
}

bool checkPersistentTree(const wchar_t* directory, const wchar_t* identity) {
  OwnedHandle marker = openMarker(directory);
  if (!marker.valid()) return false;
  // The whole marker in one read, into a buffer of its size: a warm start's check costs the queries of
  // its files and this, nothing more (the reference tree's marker is about 150 KB).
  uint64_t size = 0;
  if (!sizeOfFile(marker.get(), &size) || size > maximumMarkerSize) return false;
  // An empty marker may get no buffer: it is no marker either way.
  char* text = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (text == nullptr) return false;
  DWORD got = 0;
  bool whole = readFromFile(marker.get(), text, static_cast<DWORD>(size), &got) && got == size &&
               checkMarkerText(text, static_cast<size_t>(size), directory, identity);
  free(text);
  return whole;
}

bool writeTreeMarker(const wchar_t* directory, const wchar_t* identity) {
  wchar_t path[pathCapacity];
  joinPath(path, directory, markerName);
  OwnedHandle marker = openFileAt(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!marker.valid()) return false;
  static char buffer[markerBufferSize];  // main thread only
  MarkerWriter writer = {marker.get(), buffer, 0, 0, true};
  writeMarkerText(writer, treeMarkerFirstLinePrefix);
  writeMarkerIdentity(writer, identity);
  writeMarkerBytes(writer, "\n", 1);
  static const TreeVisitor listing = {listFileInMarker, finishDirectory, true};
  writer.written = walkTree(directory, listing, &writer) && writer.written;
  writeMarkerText(writer, treeMarkerEndLinePrefix);
  writeMarkerNumber(writer, writer.files);
  writeMarkerBytes(writer, "\n", 1);
  DWORD done = 0;
  writer.written = writer.written && writeToFile(writer.file, writer.buffer, static_cast<DWORD>(writer.used), &done);
  return marker.close() && writer.written;
}

TreeStart preparePersistentTree(PersistentTree& t, Unpacking& unpacking, PayloadStream& stream, const wchar_t* directory,
                           const wchar_t* identity) {
  t.identity = identity;
  copyWideText(t.path, pathCapacity, directory);
  copyWideText(t.folder, pathCapacity, directory);
  startDirectoryCache(t.folders, nullptr);
  for (size_t i = wideLength(t.folder); i > 0; --i) {
    if (t.folder[i - 1] == L'\\') {
      t.folder[i - 1] = 0;
      break;
    }
  }
  copyWideText(t.lockPath, pathCapacity, directory);
  appendWideText(t.lockPath, pathCapacity, lockSuffix);
  copyWideText(t.stagingPath, pathCapacity, directory);
  appendWideText(t.stagingPath, pathCapacity, stagingSuffix);

  DWORD started = GetTickCount();
  bool published = false;
  for (;;) {
    // The check runs without the lock: a running instance holds it shared, and a check under a shared
    // hold would look like one. What may change between the check and the hold (a repair swapped the
    // tree, a newer build retired it) is settled by reading the marker's first line again under it.
    if (checkPersistentTree(t.path, identity)) {
      OwnedHandle shared;
      LockResult result = openLock(t, t.lockPath, LockMode::shared, &shared);
      if (result == LockResult::unavailable) return TreeStart::unusable;
      if (result == LockResult::held) {
        if (markerNamesIdentity(t.path, identity)) {
          // A whole tree that others may write is not run, whoever made it: it may hold anyone's
          // library by now. Nor is it touched: this start runs from a directory of its own.
          if (!treeIsPrivate(t.path)) return TreeStart::unusable;
          t.lock = shared.release();
          return published ? TreeStart::unpacked : TreeStart::warm;
        }
      } else if (!waitForExclusiveHolder(t, started)) {
        return TreeStart::unusable;
      }
      continue;
    }
    // Our own tree failing its check means something else is at work in this folder: stop trying.
    if (published) return TreeStart::unusable;

    OwnedHandle exclusive;
    switch (takeExclusiveLock(t, &exclusive, started)) {
      case ExclusiveLock::held:
        break;
      case ExclusiveLock::lookAgain:
        continue;
      case ExclusiveLock::inUse:
        // Running instances hold the tree. It may have been published, and its first instance started,
        // between this run's check and its try for the lock: a whole tree is used, not repaired.
        if (checkPersistentTree(t.path, identity)) continue;
        return TreeStart::unusable;
      case ExclusiveLock::failed:
        return TreeStart::unusable;
    }
    // Only one run at a time gets here; another may have published while this one waited.
    bool ready = checkPersistentTree(t.path, identity);
    if (!ready) {
      ready = publishTree(t, unpacking, stream);
      published = true;
    }
    exclusive.close();
    if (!ready) return TreeStart::unusable;
  }
}

bool oldTreesRemain(const PersistentTree& t) {
  DirectoryListing listing;
  if (!listing.open(t.folder)) return false;
  while (listing.next()) {
    wchar_t identity[treeIdentityLength + 1];
    if (classifyFolderEntry(t, listing.entry(), identity) != FolderEntry::kept) return true;
  }
  return false;
}

void startOldTreeRemoval(PersistentTree& t) {
  startBackgroundThread(t.removal, removeOldTrees, &t);  // without a thread, older trees wait
}

void abandonStaging(PersistentTree& t, const Deadline& deadline) {
  if (t.stagingInProgress != 0) removeTreeByWalk(t.stagingPath, nullptr, &deadline);
}
