// The parent's hidden session-end window: how a GUI program, which gets no console control event for
// a logoff or a shutdown, hears that the session ends, so that the unpacked tree does not stay behind.
#pragma once

#include <windows.h>

#include "bootstrap/run_context.h"

// Starts the thread that makes the window and runs its message loop, and returns at once. Parent role
// only, once run's child has started. The window is made only
// once the child has run for half a second: a child that ends sooner never needs one. A window that
// cannot be made (no desktop, or no display under Wine) is no failure: the launcher runs on without
// it, as it would without this call.
void startSessionEndWindow(RunContext& run);

// The window's procedure. WM_QUERYENDSESSION: TRUE, the launcher never holds up the end of a session.
// WM_ENDSESSION with wParam TRUE: the run's ending with the hurried limits, finished before it returns, since the system may
// end the process at any moment after that. Other messages get the system's default handling (none
// before the window's thread has bound it).
LRESULT CALLBACK onSessionEndMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
