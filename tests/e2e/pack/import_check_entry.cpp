// An entry library as a first try often looks: C++ with the standard library, built without -static,
// so that it imports the compiler's runtime DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll). Built with
// -DMANGLED it leaves out the header and so exports run_code under its C++ name only.
#include <stdio.h>

#include <sstream>
#include <string>

#ifdef MANGLED
__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath);
#else
#include <korval/onefile_entry.h>
#endif

int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  std::ostringstream text;
  text << "arguments: " << argc << (argv && libraryPath ? "" : "?");
  std::string line = text.str();
  puts(line.c_str());
  return 0;
}
