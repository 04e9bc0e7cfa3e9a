/* A program that needs foreign.dll: the tests put a 32-bit DLL of that name in its way. */
__declspec(dllimport) int foreign_value(void);

int main(void) {
  return foreign_value();
}
