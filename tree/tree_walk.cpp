#include "tree/tree_walk.h"

#include <windows.h>

#include "base/slim_lock.h"
#include "base/wide_text.h"
#include "tree/file_system.h"

namespace {

// The longest path the file functions take, in the extended-length form, with its terminator.
constexpr size_t walkPathCapacity = 32768;
// Each level adds at least two units ("\x"), so no tree within that length is deeper.
constexpr int walkDepthCapacity = walkPathCapacity / 2;

// One directory being listed: its search, its path's length, and which of its passes is running.
struct Level {
  HANDLE search;
  size_t pathLength;
  bool entryPending;  // the search's first entry, still in found, is not yet taken
  bool directoriesPass;  // filesFirst: the second listing, which enters the subdirectories
};

// Guarded by walkLock, which a walk holds from start to end.
SRWLOCK walkLock = SRWLOCK_INIT;
wchar_t walkPath[walkPathCapacity];  // the entry in hand: the root, a backslash, names
size_t walkPathLength;
Level levels[walkDepthCapacity];     // the listing of each directory from the root down
WIN32_FIND_DATAW found;              // the entry a listing gave last

// Appends a backslash and name to walkPath; false (walkPath unchanged) when that would not fit. A path
// the system cannot take names nothing it can list or remove.
bool enterName(const wchar_t* name) {
  size_t nameLength = wideLength(name);
  if (walkPathLength + 1 + nameLength + 1 > walkPathCapacity) return false;
  walkPath[walkPathLength] = L'\\';
  for (size_t i = 0; i <= nameLength; ++i) walkPath[walkPathLength + 1 + i] = name[i];
  walkPathLength += 1 + nameLength;
  return true;
}

void cutPathTo(size_t length) {
  walkPathLength = length;
  walkPath[length] = 0;
}

bool isLink(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isDirectoryToEnter(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(attributes);
}

// Starts listing the directory walkPath names as levels[depth].
bool beginLevel(int depth, bool directoriesPass) {
  HANDLE search = beginListingAt(walkPath, walkPathLength, walkPathCapacity, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  levels[depth] = Level{search, walkPathLength, true, directoriesPass};
  return true;
}

bool walkLocked(const wchar_t* root, const TreeVisitor& visitor, void* context) {
  toExtendedLengthPath(root, walkPath, walkPathCapacity);
  walkPathLength = wideLength(walkPath);
  size_t rootLength = walkPathLength;
  if (!isDirectoryAt(walkPath)) return false;
  // Depth first without recursion: a tree may be thousands of levels deep. Each directory's listing
  // stays open while its subdirectories are walked; the system lets entries go while a listing of
  // their directory is open.
  int depth = 0;
  if (!beginLevel(0, !visitor.filesFirst)) return visitor.directoryDone(walkPath, context);
  bool going = true;
  while (going && depth >= 0) {
    Level& level = levels[depth];
    bool more = level.entryPending || continueListing(level.search, &found);
    level.entryPending = false;
    if (!more) {
      endListing(level.search);
      level.search = INVALID_HANDLE_VALUE;
      cutPathTo(level.pathLength);
      // With filesFirst, the files are done: list again for the subdirectories.
      if (!level.directoriesPass && beginLevel(depth, true)) continue;
      going = visitor.directoryDone(walkPath, context);
      if (depth > 0) cutPathTo(levels[depth - 1].pathLength);
      --depth;
      continue;
    }
    if (isDotOrDotDot(found.cFileName)) continue;
    DWORD attributes = found.dwFileAttributes;
    bool enter = isDirectoryToEnter(attributes);
    if (visitor.filesFirst && enter != level.directoriesPass) continue;
    if (!enterName(found.cFileName)) continue;
    if (!enter) {
      uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      // dwReserved0 holds the reparse tag when the entry is a reparse point.
      DWORD tag = isLink(attributes) ? found.dwReserved0 : 0;
      going = visitor.entry(walkPath, rootLength, size, attributes, tag, context);
      cutPathTo(level.pathLength);
    } else if (depth + 1 < walkDepthCapacity && beginLevel(depth + 1, !visitor.filesFirst)) {
      ++depth;
    } else {
      going = visitor.directoryDone(walkPath, context);  // cannot be listed
      cutPathTo(level.pathLength);
    }
  }
  // A stopped walk closes the searches it leaves.
  for (; depth >= 0; --depth) endListing(levels[depth].search);
  return going;
}

struct Removal {
  volatile long* stop;
  const Deadline* deadline;  // or null
  bool linkLeft;
};

bool mustStop(const Removal& removal) {
  return *removal.stop != 0 || (removal.deadline != nullptr && millisecondsLeft(*removal.deadline) == 0);
}

bool removeFileOrLink(const wchar_t* path, size_t, uint64_t, unsigned long attributes, unsigned long reparseTag,
                      void* context) {
  auto& removal = *static_cast<Removal*>(context);
  if (mustStop(removal)) return false;
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!isLink(attributes)) {
    removeEntry(path, directory, false);
  } else if (reparseTag == 0 || !removeEntry(path, directory, true)) {
    removal.linkLeft = true;  // Wine's tag 0 (see the header), or a link that would not go
  }
  return true;
}

bool removeDirectory(const wchar_t* path, void* context) {
  auto& removal = *static_cast<Removal*>(context);
  if (mustStop(removal)) return false;
  removeEntry(path, true, false);  // goes only when everything below it went
  return true;
}

// How often a walk with a deadline tries again for its turn.
constexpr DWORD turnPollMs = 10;

// Takes the walk's turn, waiting for another walk to end, but not past deadline (when given): a walk
// of another thread that a system call holds up must not hold up an ending with a deadline.
bool takeTurn(const Deadline* deadline) {
  if (deadline == nullptr) {
    lockExclusive(&walkLock);
    return true;
  }
  while (!tryLockExclusive(&walkLock)) {
    DWORD left = millisecondsLeft(*deadline);
    if (left == 0) return false;
    Sleep(left < turnPollMs ? left : turnPollMs);
  }
  return true;
}

bool walkTurn(const wchar_t* root, const TreeVisitor& visitor, void* context, const Deadline* deadline) {
  if (!takeTurn(deadline)) return false;
  bool going = walkLocked(root, visitor, context);
  unlockExclusive(&walkLock);
  return going;
}

}  // namespace

bool walkTree(const wchar_t* root, const TreeVisitor& visitor, void* context) {
  return walkTurn(root, visitor, context, nullptr);
}

bool removeTreeByWalk(const wchar_t* root, volatile long* stop, const Deadline* deadline) {
  volatile long never = 0;
  Removal removal = {stop != nullptr ? stop : &never, deadline, false};
  static const TreeVisitor removing = {removeFileOrLink, removeDirectory, false};
  walkTurn(root, removing, &removal, deadline);
  return !removal.linkLeft;
}

bool deleteDirectoryTree(const wchar_t* root, volatile long* stop) {
  removeTreeByWalk(root, stop);
  return !existsAt(root);
}
