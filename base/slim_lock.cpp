#include "base/slim_lock.h"

#if defined(KORVAL_CHECK_LOCKS)

namespace {

// A slot of thread-local storage for each thread's count, made once; the count is kept in the slot's
// pointer-sized value. The system's slots rather than the compiler's thread_local, which mingw-w64
// implements with an allocation on each thread's first use.
INIT_ONCE slotMade = INIT_ONCE_STATIC_INIT;
DWORD slot = TLS_OUT_OF_INDEXES;

BOOL CALLBACK makeSlot(INIT_ONCE*, void*, void**) {
  slot = TlsAlloc();
  return TRUE;
}

// API oddity: TlsGetValue clears the thread's last error when it succeeds. A lock is often let go
// between a failing call and the GetLastError() that reads why: the counting must leave it as it was.
intptr_t readCount() {
  DWORD error = GetLastError();
  InitOnceExecuteOnce(&slotMade, makeSlot, nullptr, nullptr);
  intptr_t held = slot == TLS_OUT_OF_INDEXES ? 0 : reinterpret_cast<intptr_t>(TlsGetValue(slot));
  SetLastError(error);
  return held;
}

}  // namespace

void countSlimLocks(int change) {
  DWORD error = GetLastError();
  intptr_t held = readCount() + change;
  if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, reinterpret_cast<void*>(held));
  SetLastError(error);
}

int slimLocksHeld() {
  return static_cast<int>(readCount());
}

#endif
