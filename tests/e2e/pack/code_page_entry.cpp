// What the process's manifest did to it, as far as Wine shows a manifest: the ANSI code page that
// GetACP() gives (65001 under activeCodePage UTF-8), reported as "acp=<n>". Built as an entry library
// (code_page_entry.dll, which runs in the launcher's process and so under the launcher's manifest) and
// as a console program with a version resource of its own (versioned_program.exe, whose own manifest,
// none, applies to its process whatever the launcher's says).
#include <stdio.h>
#include <windows.h>

#include <korval/onefile_entry.h>

int run_code(int, wchar_t**, const wchar_t*) {
  printf("acp=%u\n", GetACP());
  fflush(stdout);
  return 0;
}

#ifdef VERSIONED_PROGRAM
int main() {
  return run_code(0, nullptr, nullptr);
}
#endif
