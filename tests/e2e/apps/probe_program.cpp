// The probe as an ordinary program, for launchers whose entry is a program rather than a library: its
// entry point hands the C runtime's wide arguments and its own path to the probe's run_code, which
// reports them as for the library. Built twice, for the console (wmain) and for the window system
// (wWinMain, PROBE_GUI).
#include <stdlib.h>
#include <windows.h>

extern "C" int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath);

namespace {
int runProbe() {
  static wchar_t path[32768];
  GetModuleFileNameW(nullptr, path, 32768);
  return run_code(__argc, __wargv, path);
}
}  // namespace

#ifdef PROBE_GUI
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return runProbe();
}
#else
int wmain(int, wchar_t**) {
  return runProbe();
}
#endif
