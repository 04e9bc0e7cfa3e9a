// The cheapest program of the launcher's kind (static, GUI subsystem, wide entry point): what one
// process start costs under the same Wine, the benchmark's unit of "a trivial process start".
// Built a second time with IMPORT_SHELL32, which links SHELL32.dll in as the launcher does.
#include <windows.h>

#if defined(IMPORT_SHELL32)
#include <shellapi.h>
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#if defined(IMPORT_SHELL32)
  // Never true; only makes the import stay.
  if (GetCommandLineW() == nullptr) return CommandLineToArgvW(L"", nullptr) != nullptr;
#endif
  return 0;
}
