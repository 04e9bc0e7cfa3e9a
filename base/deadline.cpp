#include "base/deadline.h"

void moveDeadlineEarlier(Deadline& deadline, ULONGLONG tick) {
  LONG64 wanted = static_cast<LONG64>(tick);
  for (;;) {
    LONG64 current = deadline.tick;
    if (current != 0 && current <= wanted) return;
    if (InterlockedCompareExchange64(&deadline.tick, wanted, current) == current) return;
  }
}

DWORD millisecondsLeft(const Deadline& deadline) {
  ULONGLONG tick = static_cast<ULONGLONG>(deadline.tick);
  if (tick == 0) return INFINITE;
  ULONGLONG now = GetTickCount64();
  if (now >= tick) return 0;
  ULONGLONG left = tick - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

bool waitBefore(HANDLE handle, DWORD limitMs, const Deadline& deadline) {
  if (handle == nullptr) return true;
  ULONGLONG started = GetTickCount64();
  for (;;) {
    DWORD left = millisecondsLeft(deadline);
    if (limitMs != INFINITE) {
      ULONGLONG spent = GetTickCount64() - started;
      DWORD ownLeft = spent >= limitMs ? 0 : static_cast<DWORD>(limitMs - spent);
      if (ownLeft < left) left = ownLeft;
    }
    DWORD slice = left < deadlineRecheckMs ? left : deadlineRecheckMs;
    DWORD result = WaitForSingleObject(handle, slice);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT || left == 0) return false;
  }
}
