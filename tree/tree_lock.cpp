#include "tree/tree_lock.h"

#include <windows.h>

#include "tree/file_system.h"
#include "tree/tree_security.h"
#include "tree/unpacker.h"

namespace {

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

}  // namespace

LockResult openLock(const TreeLock& lock, LockMode mode, OwnedHandle* handle) {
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
    *handle = openFileAt(lock.path, access, sharing, &security, OPEN_ALWAYS, flags);
    DWORD error = GetLastError();
    if (handle->valid()) return LockResult::held;
    if (error == ERROR_SHARING_VIOLATION) return LockResult::busy;
    if (error == ERROR_PATH_NOT_FOUND && !madeFolder && lock.folders != nullptr) {
      // The first start of a template: its folder does not exist yet, and is made the user's alone,
      // as the trees in it; the folders above it are made as any. Whether the folder could be made
      // shows in the next open.
      makeDirectoryChain(*lock.folders, lock.folder);
      makeOwnerOnlyDirectory(lock.folder);
      madeFolder = true;
      continue;
    }
    if (error != ERROR_ACCESS_DENIED || !retryWhileBusy(error, denied++, accessDeniedRetries)) {
      return LockResult::unavailable;
    }
  }
}

bool waitedTooLong(DWORD since) {
  return GetTickCount() - since > lockHolderWaitMs;
}

bool waitForExclusiveHolder(const TreeLock& lock, DWORD since) {
  for (;;) {
    OwnedHandle probe;
    LockResult result = openLock(lock, LockMode::probe, &probe);
    if (result == LockResult::held) return true;
    if (result == LockResult::unavailable || waitedTooLong(since)) return false;
    Sleep(lockPollMs);
  }
}

ExclusiveLock takeExclusiveLock(const TreeLock& lock, OwnedHandle* handle, DWORD since) {
  for (int sightings = 0;;) {
    LockResult result = openLock(lock, LockMode::exclusive, handle);
    if (result == LockResult::held) return ExclusiveLock::held;
    if (result == LockResult::unavailable) return ExclusiveLock::failed;
    // Held by someone. Only shared holders let a probe in: running instances, or for a moment another
    // start's probe.
    OwnedHandle probe;
    result = openLock(lock, LockMode::probe, &probe);
    if (result == LockResult::unavailable) return ExclusiveLock::failed;
    if (result == LockResult::busy) {
      return waitForExclusiveHolder(lock, since) ? ExclusiveLock::lookAgain : ExclusiveLock::failed;
    }
    probe.close();
    if (++sightings >= runningInstanceSightings) return ExclusiveLock::inUse;
    // Starts that probe each other back off by different pauses.
    Sleep(lockPollMs + GetCurrentProcessId() % 16);
  }
}
