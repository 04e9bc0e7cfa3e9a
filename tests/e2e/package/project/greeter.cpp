// The entry library of the package test's own CMake project: says it ran, and exits with the status
// given as its first argument.
#include <stdio.h>
#include <wchar.h>

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  printf("greeter ran from %ls with %d arguments\n", libraryPath, argc);
  return argc > 1 ? static_cast<int>(wcstoul(argv[1], nullptr, 0)) : 0;
}
