/* foreign.dll as x86-64 code: what a --dll-path folder should have instead of the 32-bit one. */
__declspec(dllexport) int foreign_value(void) {
  return 42;
}
