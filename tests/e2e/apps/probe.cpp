// The tests' entry library: reports on standard output what run_code received, then does what its
// options ask, so that an end-to-end test sees the launcher through the packed application's eyes.
//
//   --exit N          return N (decimal, or hexadecimal with 0x; any 32-bit value)
//   --sleep MS        sleep before returning
//   --print-env NAME  also report that variable
//   --signal NAME     set the named event NAME (made by the test), once everything before it is printed
//   --wait NAME       wait (at most 2 minutes) until the named event NAME is set
//   --ignore-ctrl-c   install a console control handler that swallows every event
//   --modules         report whether the shell library is loaded here (modules.child.shell32=0|1) and
//                     in the parent named by KORVAL_ONEFILE_PARENT (modules.parent.shell32=0|1)
// Options are acted on in the order given, after the report.
// Everything is reported as UTF-8 lines "key=value"; arguments as "arg[i]=<text>".
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include <psapi.h>

#include <string>

namespace {
std::string utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, 0);
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

BOOL WINAPI swallowControlEvent(DWORD) {
  return TRUE;
}

// The path of this library as the system has it loaded.
std::string ownModulePath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&swallowControlEvent), &self);
  static wchar_t path[32768];
  DWORD n = GetModuleFileNameW(self, path, 32768);
  return n == 0 ? "(none)" : utf8(path);
}

// Whether a module of that base name is loaded in process (0 when it cannot be asked).
int hasModule(HANDLE process, const wchar_t* name) {
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!K32EnumProcessModules(process, modules, sizeof modules, &needed)) return -1;
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
    wchar_t base[MAX_PATH];
    if (K32GetModuleBaseNameW(process, modules[i], base, MAX_PATH) != 0 && _wcsicmp(base, name) == 0) return 1;
  }
  return 0;
}

void reportModules() {
  printf("modules.child.shell32=%d\n", hasModule(GetCurrentProcess(), L"shell32.dll"));
  wchar_t parent[32];
  DWORD id = GetEnvironmentVariableW(L"KORVAL_ONEFILE_PARENT", parent, 32) ? wcstoul(parent, nullptr, 10) : 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  printf("modules.parent.shell32=%d\n", process == nullptr ? -1 : hasModule(process, L"shell32.dll"));
  if (process != nullptr) CloseHandle(process);
}

void reportVariable(const wchar_t* name) {
  static wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(name, value, 32768);
  printf("env %s=%s\n", utf8(name).c_str(), n == 0 ? "(unset)" : utf8(value).c_str());
}
}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("arg[%d]=<%s>\n", i, utf8(argv[i]).c_str());
  printf("library=%s\n", utf8(libraryPath).c_str());
  printf("module=%s\n", ownModulePath().c_str());
  printf("pid=%lu\n", GetCurrentProcessId());
  for (const wchar_t* name : {L"KORVAL_ONEFILE_PARENT", L"KORVAL_ONEFILE_DIRECTORY", L"KORVAL_ORIGINAL_ARGV0",
                              L"KORVAL_ONEFILE_TIME_US", L"KORVAL_ONEFILE_RANDOM", L"KORVAL_ONEFILE_START"}) {
    reportVariable(name);
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--ignore-ctrl-c") == 0) SetConsoleCtrlHandler(swallowControlEvent, TRUE);
    if (wcscmp(argv[i], L"--modules") == 0) reportModules();
    if (i + 1 >= argc) break;
    if (wcscmp(argv[i], L"--exit") == 0) status = static_cast<int>(wcstoul(argv[i + 1], nullptr, 0));
    if (wcscmp(argv[i], L"--sleep") == 0) Sleep(static_cast<DWORD>(_wtoi(argv[i + 1])));
    if (wcscmp(argv[i], L"--print-env") == 0) reportVariable(argv[i + 1]);
    if (wcscmp(argv[i], L"--signal") == 0) {
      fflush(stdout);
      HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[i + 1]);
      if (event != nullptr) {
        SetEvent(event);
        CloseHandle(event);
      }
    }
    if (wcscmp(argv[i], L"--wait") == 0) {
      HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[i + 1]);
      if (event != nullptr) {
        WaitForSingleObject(event, 120000);
        CloseHandle(event);
      }
    }
  }
  fflush(stdout);
  return status;
}
