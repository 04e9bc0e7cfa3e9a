// The platform that paths/path_template.cpp sees in the template fuzzer: every answer of the system
// calls and the environment it uses, set by the fuzz target before each expansion.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

struct TemplatePlatform {
  std::wstring temp;  // what GetTempPathW gives, with its trailing backslash
  bool tempFails = false;
  std::wstring home;
  bool homeFails = false;
  std::wstring cache;
  bool cacheFails = false;
  std::wstring program;  // element 0 of the argument vector
  bool programMissing = false;
  uint32_t processId = 4242;
  int64_t counter = 0;     // QueryPerformanceCounter, and the bytes of the system's generator
  bool randomFails = false;
  int64_t systemTime = 0;  // GetSystemTimeAsFileTime, 100 ns since 1601
  std::map<std::string, std::wstring> environment;
};

extern TemplatePlatform templatePlatform;

// Sets up __wargv from templatePlatform.program; call after changing it.
void applyTemplatePlatform();
