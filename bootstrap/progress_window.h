// The parent's progress window: a small window that says the application is being unpacked, with the
// product's name and icon, a bar that follows the bytes written and the percentage in its title
// ("My App - unpacking 42%"), so that a person who started a large application sees that it is
// coming. Shown only when unpacking has not finished a moment after the start; closed before the
// child starts. Its thread starts with the unpack: a start that unpacks nothing has none. Closing it
// ends the start through the run's one ending (bootstrap/cleanup.h).
//
// The window system (USER32, GDI32) is bound by the window's thread when the window is about to be
// shown, never before: a start that finishes its tree in time loads neither.
#pragma once

#include <windows.h>

struct RunContext;

// Parent role, main thread, when an unpack of this run's begins (the unpacking's onBegin): starts the
// window's thread, which shows the window if unpacking has not finished showDelayMs after the
// launcher's start (run.startTick). Nothing at all for a console launcher (its console belongs to the
// application), for a launcher started hidden or minimised (the show state that the child takes
// over), for one packed with --no-progress, or when the image does not say how large the tree is;
// nothing when the thread was started already.
void startProgressWindow(RunContext& run);

// Main thread, once the tree is complete or the run ends: the window goes, and this returns once it
// is gone (or was never made). The window's thread may be in the run's ending, when the window was
// closed: this waits for that ending too. Safe when startProgressWindow started nothing, and more
// than once.
void closeProgressWindow(RunContext& run);

// The window is not shown before this long after the launcher's start. The small application's tree
// is complete in a few tens of milliseconds, a warm persistent start unpacks nothing at all, and a
// window that appears and vanishes at once only startles; beyond about a second a person starts to
// wonder whether the double-click was taken.
constexpr DWORD showDelayMs = 750;
