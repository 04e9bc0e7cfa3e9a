// The launcher's entry point: a Unicode GUI-subsystem program that opens no window and no console.
#include <windows.h>

#include "base/system_library.h"
#include "bootstrap/run_sequence.h"

// Turns on the C runtime's wildcard expansion of the wide arguments (__wargv), which mingw leaves off.
extern "C" {
int _dowildcard = -1;
}

// The entry point's own parameters are not used: the arguments come from the C runtime's __argc and
// __wargv, which the child hands to run_code.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int status = runLauncher();
  // The session-end window's thread may be loading the window system at this very moment.
  stopLoadingLibraries();
  return status;
}
