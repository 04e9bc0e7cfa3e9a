// The visible top-level windows of a process, looked for from any other process: how the tests and
// the bench driver see a launcher's progress window. Header-only, for programs that link nothing of
// the test support (the probe, the bench driver).
#pragma once

#include <windows.h>

struct VisibleWindows {
  int count;   // visible top-level windows of the process
  HWND first;  // the first of them that the system listed, or null
};

inline VisibleWindows findVisibleWindows(DWORD process) {
  struct Search {
    DWORD process;
    VisibleWindows found;
  } search = {process, {0, nullptr}};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        Search& s = *reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s.process && IsWindowVisible(window)) {
          if (s.found.count++ == 0) s.found.first = window;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}
