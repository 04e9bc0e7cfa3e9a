// A moment by which something must be done, as GetTickCount64 counts: an ending's (bootstrap/cleanup.h),
// which every wait and walk of that ending is handed, and which a later ending, on another thread and
// in more of a hurry, moves earlier while the first one still works.
#pragma once

#include <windows.h>

struct Deadline {
  volatile LONG64 tick;  // the GetTickCount64 value; 0 while none is set: no limit
};

// Moves deadline to tick, unless it is as early already. Any thread.
void moveDeadlineEarlier(Deadline& deadline, ULONGLONG tick);

// Milliseconds left until deadline: 0 once it has passed, INFINITE while none is set.
DWORD millisecondsLeft(const Deadline& deadline);

// Waits until handle is signalled, at most limitMs (INFINITE: no limit of its own) and never past
// deadline, which it looks at again at least every deadlineRecheckMs, so that a deadline moved earlier
// meanwhile holds. True when handle was signalled; a null handle counts as signalled.
constexpr DWORD deadlineRecheckMs = 50;
bool waitBefore(HANDLE handle, DWORD limitMs, const Deadline& deadline);
