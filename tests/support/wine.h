// Telling Wine from Windows, for the few places where a test must accept what Wine does differently.
#pragma once

#include <windows.h>

inline bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
