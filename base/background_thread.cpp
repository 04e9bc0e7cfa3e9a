#include "base/background_thread.h"

bool startBackgroundThread(BackgroundThread& background, LPTHREAD_START_ROUTINE work, void* context) {
  background.stop = 0;
  HANDLE thread = CreateThread(nullptr, 0, work, context, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return false;
  background.thread = thread;
  SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
  ResumeThread(thread);
  return true;
}

void askToStop(BackgroundThread& background) {
  InterlockedExchange(&background.stop, 1);
}

bool stopBackgroundThread(BackgroundThread& background, const Deadline& deadline) {
  askToStop(background);
  return waitBefore(background.thread, INFINITE, deadline);
}
