// The launcher's slim reader/writer locks, taken and let go through these functions alone.
//
// The rule they check: no failure is reported while a slim lock is held. A report (base/fatal.h) runs
// the run's whole ending on the reporting thread, wherever that thread is, and the ending takes slim
// locks of its own (the unpack's queue, the walk); a slim lock is not re-entrant, so a thread that
// reported while it held one could wait for itself for good. Code that meets a failure inside a locked
// region lets the lock go first and reports after.
//
// Builds with KORVAL_CHECK_LOCKS (debug builds, and the tests' builds of the launcher's code) count
// the slim locks each thread holds, and a report made while its thread holds one ends the process with
// "Error, a failure was reported while a lock was held." instead. Other builds count nothing: the
// functions are the system's calls and nothing more.
#pragma once

#include <windows.h>

#if defined(KORVAL_CHECK_LOCKS)
// Adds change to the calling thread's count of slim locks held.
void countSlimLocks(int change);
// The calling thread's count.
int slimLocksHeld();
#else
inline void countSlimLocks(int) {}
inline int slimLocksHeld() {
  return 0;
}
#endif

inline void lockExclusive(SRWLOCK* lock) {
  AcquireSRWLockExclusive(lock);
  countSlimLocks(1);
}

// True, with the lock held, when no one held it.
inline bool tryLockExclusive(SRWLOCK* lock) {
  if (!TryAcquireSRWLockExclusive(lock)) return false;
  countSlimLocks(1);
  return true;
}

inline void unlockExclusive(SRWLOCK* lock) {
  countSlimLocks(-1);
  ReleaseSRWLockExclusive(lock);
}

inline void lockShared(SRWLOCK* lock) {
  AcquireSRWLockShared(lock);
  countSlimLocks(1);
}

inline void unlockShared(SRWLOCK* lock) {
  countSlimLocks(-1);
  ReleaseSRWLockShared(lock);
}

// SleepConditionVariableSRW on a lock held exclusively, which it lets go while it sleeps and holds
// again when it returns, either way: the count does not change. False when ms passed first.
inline bool sleepOnCondition(CONDITION_VARIABLE* condition, SRWLOCK* lock, DWORD ms) {
  return SleepConditionVariableSRW(condition, lock, ms, 0) != FALSE;
}
