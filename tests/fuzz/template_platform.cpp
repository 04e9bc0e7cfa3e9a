// The stand-ins for the system calls and the environment access that paths/path_template.cpp uses,
// answering from templatePlatform. Windows' own rules are kept where the expansion depends on them:
// GetTempPathW writes nothing into a buffer that is too small and returns the length it needs.
#include "template_platform.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/own_image.h"
#include "base/system_library.h"
#include "win32_shim/shlobj.h"
#include "win32_shim/windows.h"
#include "paths/environment.h"
#include "paths/random_name.h"

TemplatePlatform templatePlatform;
wchar_t** __wargv;

const wchar_t* launcherConstant(LauncherConstant key) {
  switch (key) {
    case launcherConstantProductName: return L"Fuzz Product";
    case launcherConstantVersionText: return L"1.2.3.4";
    default: return L"";
  }
}

namespace {
wchar_t* programVector[2];
std::wstring programCopy;

wchar_t* heapCopy(const std::wstring& text) {
  wchar_t* copy = static_cast<wchar_t*>(malloc((text.size() + 1) * sizeof(wchar_t)));
  wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
}  // namespace

void templateAbort() {
  throw TemplateAbort();
}

void applyTemplatePlatform() {
  programCopy = templatePlatform.program;
  programVector[0] = templatePlatform.programMissing ? nullptr : programCopy.data();
  programVector[1] = nullptr;
  __wargv = programVector;
}

DWORD GetTempPathW(DWORD length, wchar_t* buffer) {
  if (templatePlatform.tempFails) return 0;
  const std::wstring& temp = templatePlatform.temp;
  if (temp.size() + 1 > length) return static_cast<DWORD>(temp.size() + 1);
  wmemcpy(buffer, temp.c_str(), temp.size() + 1);
  return static_cast<DWORD>(temp.size());
}

DWORD GetCurrentProcessId() {
  return templatePlatform.processId;
}

int QueryPerformanceCounter(LARGE_INTEGER* counter) {
  counter->QuadPart = templatePlatform.counter;
  return 1;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  uint64_t t = static_cast<uint64_t>(templatePlatform.systemTime);
  time->dwLowDateTime = static_cast<DWORD>(t);
  time->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

HRESULT getShellFolderPath(int folder, wchar_t* path) {
  bool home = folder == CSIDL_PROFILE;
  if (home ? templatePlatform.homeFails : templatePlatform.cacheFails) return static_cast<HRESULT>(0x80004005);
  const std::wstring& value = home ? templatePlatform.home : templatePlatform.cache;
  if (value.size() >= MAX_PATH) abort();  // the fuzz target never sets one: the system's limit
  wmemcpy(path, value.c_str(), value.size() + 1);
  return S_OK;
}

bool fillWithSystemRandom(void* bytes, unsigned long count) {
  if (templatePlatform.randomFails) return false;
  uint64_t value = static_cast<uint64_t>(templatePlatform.counter);
  for (unsigned long i = 0; i < count; ++i) static_cast<uint8_t*>(bytes)[i] = static_cast<uint8_t>(value >> (8 * (i % 8)));
  return true;
}

void randomNameFromBytes(const uint8_t bytes[randomNameBytes], wchar_t* name) {
  char16_t units[randomNameLength + 1];
  randomNameFromBytes(bytes, units);
  for (int i = 0; i <= randomNameLength; ++i) name[i] = units[i];
}

wchar_t* readEnvironmentVariable(const char* name) {
  auto found = templatePlatform.environment.find(name);
  if (found == templatePlatform.environment.end() || found->second.empty()) return nullptr;
  return heapCopy(found->second);
}

wchar_t* readEnvironmentVariable(const wchar_t* name) {
  std::string narrow;
  for (const wchar_t* c = name; *c != 0; ++c) narrow.push_back(static_cast<char>(*c));
  return readEnvironmentVariable(narrow.c_str());
}

bool writeEnvironmentVariable(const char* name, const wchar_t* value) {
  if (value == nullptr) {
    templatePlatform.environment.erase(name);
  } else {
    templatePlatform.environment[name] = value;
  }
  return true;
}

void widenText(const char* text, wchar_t* buffer, size_t capacity) {
  if (capacity == 0) abort();
  size_t length = 0;
  buffer[0] = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (static_cast<unsigned char>(*c) > 0x7F) abort();  // the C locale widens ASCII only
    if (length + 2 > capacity) abort();
    buffer[length++] = static_cast<wchar_t>(*c);
    buffer[length] = 0;
  }
}
