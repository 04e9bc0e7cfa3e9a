// One narrow seam for a test: a program's own import table entry pointed at a replacement, so that a
// test sees (or changes) what the launcher's code asks of the system without a layer over the platform.
#pragma once

#include <windows.h>

// Points the import table entry at replacement and returns what it pointed at before.
inline void* replaceImport(void** entry, void* replacement) {
  DWORD protection;
  VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &protection);
  void* original = *entry;
  *entry = replacement;
  VirtualProtect(entry, sizeof(void*), protection, &protection);
  return original;
}
