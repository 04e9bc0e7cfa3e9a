// The application as an ordinary program (tests/e2e/dlls/apps/application.h).
#include "application.h"

int main() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return runApplication(path);
}
