// The application as an entry library (tests/e2e/dlls/apps/application.h).
#include <korval/onefile_entry.h>

#include "application.h"

int run_code(int, wchar_t**, const wchar_t* libraryPath) {
  return runApplication(libraryPath);
}
