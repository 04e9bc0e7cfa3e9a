// An entry library that imports from child_helper.dll, so that it loads only where that is found.
#include <stdio.h>

extern "C" __declspec(dllimport) int helperValue();

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
  printf("helper=%d\n", helperValue());
  fflush(stdout);
  return 0;
}
