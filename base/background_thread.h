// A thread that works beside the run at low priority (the sweep of ended runs' trees, the removal of a
// persistent folder's older trees), started and stopped one way: it reads its stop flag between two
// steps, each of which is short (one removal, one rename), and whoever stops it waits a bounded time.
// When one may be started is the run's rule (bootstrap/cleanup.h: only under the ending's lock, while
// the run is not ending), so that an ending never finds one started behind it.
#pragma once

#include <windows.h>

#include "base/deadline.h"

struct BackgroundThread {
  HANDLE thread;       // null until it is started; never closed (the process ends soon after it)
  volatile LONG stop;  // set by askToStop, read by the thread between two steps
};

// Starts work(context) on a thread of its own at the lowest priority. False, with nothing started,
// when no thread can be had: what it would have done waits for a later start.
bool startBackgroundThread(BackgroundThread& background, LPTHREAD_START_ROUTINE work, void* context);

// Asks the thread to stop at its next step, without waiting. Safe when it never started.
void askToStop(BackgroundThread& background);

// Asks the thread to stop and waits for its end, never past deadline: the process must not end while
// the thread is inside a system call that may hold a lock the end of the process needs (the heap's,
// the loader's), but neither may it wait for good. True when the thread has ended or never started.
bool stopBackgroundThread(BackgroundThread& background, const Deadline& deadline);
