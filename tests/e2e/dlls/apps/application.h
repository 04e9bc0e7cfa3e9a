// What the program and the entry library both do: read their data file beside them, call their own
// DLL's threads, catch the exception it throws, and report each on a line of standard output.
#pragma once

#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "own.h"

inline int runApplication(const wchar_t* modulePath) {
  std::wstring folder(modulePath);
  folder.resize(folder.rfind(L'\\') + 1);
  // msvcrt's narrow file functions would take the path in the ANSI code page.
  char line[256] = "";
  if (FILE* data = _wfopen((folder + L"data\\greeting.txt").c_str(), L"r")) {
    if (std::fgets(line, sizeof line, data) == nullptr) line[0] = 0;
    std::fclose(data);
  }
  std::string greeting(line);
  if (!greeting.empty() && greeting.back() == '\n') greeting.pop_back();
  std::printf("data: %s\n", greeting.c_str());
  std::printf("%s\n", ownWork(4).c_str());
  try {
    ownThrow("across the DLL");
  } catch (const std::exception& error) {
    std::printf("caught: %s\n", error.what());
  }
  std::fflush(stdout);
  return 0;
}
