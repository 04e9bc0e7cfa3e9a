// hello.dll: the example application's entry library. Shows what a packed application receives from
// the launcher (its arguments, the launcher's environment variables, its own path) and returns the
// exit status asked for with --exit N, which the launcher passes through unchanged.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

#include <korval/onefile_entry.h>

#include "greeting.h"

namespace {

// The console or pipe gets UTF-8: the C runtime's wide output would squeeze text into the ANSI code
// page and lose every character outside it.
void print(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  fwrite(utf8.data(), 1, utf8.size(), stdout);
  fputc('\n', stdout);
}

std::wstring environmentValue(const wchar_t* name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);
  if (length == 0 || length >= 4096) return L"(not set)";
  return value;
}

// The first line of hello.txt in the directory of libraryPath.
std::wstring dataFileLine(const wchar_t* libraryPath) {
  std::wstring path = libraryPath;
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"hello.txt";
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return L"(cannot open " + path + L")";
  char line[1024] = {};
  if (fgets(line, sizeof line, file) == nullptr) line[0] = 0;
  fclose(file);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace

// Declared by <korval/onefile_entry.h>: exported under its plain C name.
int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  print(greetingText());
  print(L"library path: " + std::wstring(libraryPath));
  print(L"arguments: " + std::to_wstring(argc));
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    print(L"  [" + std::to_wstring(i) + L"] <" + argv[i] + L">");
    // Base 0 takes hexadecimal too, so that --exit 0xC0000005 shows a full 32-bit status going through.
    if (wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc) status = static_cast<int>(wcstoul(argv[i + 1], nullptr, 0));
  }
  for (const wchar_t* name : {L"KORVAL_ONEFILE_PARENT", L"KORVAL_ONEFILE_DIRECTORY", L"KORVAL_ORIGINAL_ARGV0",
                              L"KORVAL_ONEFILE_TIME_US", L"KORVAL_ONEFILE_RANDOM"}) {
    print(std::wstring(name) + L"=" + environmentValue(name));
  }
  print(L"hello.txt: " + dataFileLine(libraryPath));
  print(L"exit status: " + std::to_wstring(status));
  fflush(stdout);
  return status;
}
