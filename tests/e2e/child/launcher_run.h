// What the child's end-to-end tests share: a scratch directory for each run, running a packed
// launcher and reading the probe's report (all three in tests/support), and the comparison of
// directories that the reports call for.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "probe_report.h"
#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"

inline std::wstring directoryOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

// Both paths name the same directory, whatever their short or long, upper or lower case forms.
inline bool sameDirectory(const std::wstring& a, const std::wstring& b) {
  wchar_t longA[32768], longB[32768];
  if (GetLongPathNameW(a.c_str(), longA, 32768) == 0) return false;
  if (GetLongPathNameW(b.c_str(), longB, 32768) == 0) return false;
  return _wcsicmp(longA, longB) == 0;
}
