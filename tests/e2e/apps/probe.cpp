// The tests' entry library: reports on standard output what run_code received, then does what its
// options ask, so that an end-to-end test sees the launcher through the packed application's eyes.
//
//   --exit N          return N (decimal, or hexadecimal with 0x; any 32-bit value)
//   --sleep MS        sleep before returning
//   --print-env NAME  also report that variable
//   --signal NAME     set the named event NAME (made by the test), once everything before it is printed
//   --wait NAME       wait (at most 2 minutes) until the named event NAME is set
//   --ignore-ctrl-c   install a console control handler that swallows every event
//   --deepest         report the length of the longest file path in the library's directory tree
//   --read-only REL   give REL (relative to the library's directory, ".." allowed) the read-only attribute
//   --session-window MODE  make a hidden top-level window on a thread of its own; on WM_ENDSESSION it
//                     reports "end-session=<wParam>", then ends the process at once with 0x5E55 (MODE
//                     "obey") or goes on as if nothing happened ("ignore")
//   --ready-file PATH create PATH once everything before it is done (for scripts that cannot wait on
//                     a named event)
//   --wait-parent-window  wait (at most 30 s) until the launcher's parent has a top-level window (its
//                     session-end window); reports "parent-window=found" or "parent-window=none"
//   --modules         report whether the shell library is loaded here (modules.child.shell32=0|1) and
//                     in the parent named by KORVAL_ONEFILE_PARENT (modules.parent.shell32=0|1)
//   --parent-visible-windows  report how many visible top-level windows the launcher's parent has
//                     as "parent-visible-windows=<n>" (its progress window must be gone by now)
//   --security        report the security of the library's directory as the system gives it:
//                     "security.read=0|1", "security.protected=0|1", "security.owner=<SID>",
//                     "security.user=<this process's user SID>" and a "security.entry=<type>;<flags>;
//                     <mask>;<SID>" line per DACL entry (tests/support/security_report.h)
//   --write REL       create the file REL (relative to the library's directory) and write a line into
//                     it; reports "write REL=yes|no"
//   --read-line       read one line from standard input and report it as "stdin=<line>"
//   --tree-files      report the number of files below the library's directory as "tree-files=<n>"
//   --command-line    report the process's command line as "command-line=<text>"
//   --read-tree MS    open and read every file below the library's directory, over and over, for MS ms
//   --output PATH     write the whole report to the file PATH instead (before the report, wherever given)
//   --start-again ... start the launcher (argument 0) again with the arguments that follow, which are
//                     the new instance's, wait until its run_code runs, and report "again-pid=<pid>"
//   --start-helper REL ...  start the program REL (relative to the library's directory) with the
//                     arguments that follow, handing it no handles (bInheritHandles FALSE), as a shell
//                     or an updater starts a program; report "helper-pid=<pid>" (or "helper-pid=none
//                     <error>") and return at once
//   --start-helper-breakaway REL ...  the same, asking to leave the job (CREATE_BREAKAWAY_FROM_JOB)
//   --tree-intact     report "tree-intact=yes" when every file that was below the library's directory
//                     when run_code began is still there and reads to its end, else "tree-intact=no"
//                     and "tree-missing=<path>" for the first that does not; "tree-files-at-start=<n>"
// Built as a library (probe.dll) and, with probe_program.cpp, as a console and a GUI program whose
// entry point calls run_code with its own path as the library path.
// Options are acted on in the order given, after the report.
// Everything is reported as UTF-8 lines "key=value"; arguments as "arg[i]=<text>". The report includes
// every variable of the run (paths/run_variables.h) as "env <name>" ("(unset)" when it is not set), and
// what GetStartupInfoW gives: "startup.flags" (hexadecimal), "startup.show", "startup.position",
// "startup.size", "startup.chars", "startup.fill" and "startup.title".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "paths/run_variables.h"
#include "security_report.h"
#include "visible_windows.h"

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

// The directory this library was loaded from.
std::wstring libraryDirectory() {
  static wchar_t path[32768];
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&swallowControlEvent), &self);
  GetModuleFileNameW(self, path, 32768);
  std::wstring directory = path;
  directory.resize(directory.find_last_of(L'\\'));
  return directory;
}

// The extended-length form, so that any depth can be reached.
std::wstring extended(const std::wstring& path) {
  return L"\\\\?\\" + path;
}

// The length of the longest file path below directory (plain form).
size_t deepestFile(const std::wstring& directory) {
  size_t deepest = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(extended(directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = directory + L"\\" + name;
    size_t length = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? deepestFile(path) : path.size();
    if (length > deepest) deepest = length;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return deepest;
}

void reportStartupInfo() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  printf("startup.flags=0x%lx\n", startup.dwFlags);
  printf("startup.show=%u\n", startup.wShowWindow);
  printf("startup.position=%lu,%lu\n", startup.dwX, startup.dwY);
  printf("startup.size=%lu,%lu\n", startup.dwXSize, startup.dwYSize);
  printf("startup.chars=%lu,%lu\n", startup.dwXCountChars, startup.dwYCountChars);
  printf("startup.fill=%lu\n", startup.dwFillAttribute);
  printf("startup.title=%s\n", utf8(startup.lpTitle).c_str());
}

bool obeyEndSession;

LRESULT CALLBACK sessionWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    printf("end-session=%d\n", static_cast<int>(wParam));
    fflush(stdout);
    if (wParam && obeyEndSession) ExitProcess(0x5E55);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A hidden top-level window such as an ordinary GUI application has, with its message loop. Sets the
// event it is given once the window is made (or could not be).
DWORD WINAPI runSessionWindow(void* made) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = sessionWindowProcedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"KorvalProbeSessionWindow";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
  printf("session-window=%s\n", window != nullptr ? "made" : "failed");
  fflush(stdout);
  SetEvent(made);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

BOOL CALLBACK findWindowOfProcess(HWND window, LPARAM process) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != *reinterpret_cast<DWORD*>(process)) return TRUE;
  *reinterpret_cast<DWORD*>(process) = 0;  // found
  return FALSE;
}

int countParentVisibleWindows() {
  wchar_t parent[32] = {};
  GetEnvironmentVariableW(L"KORVAL_ONEFILE_PARENT", parent, 32);
  return findVisibleWindows(static_cast<DWORD>(wcstoul(parent, nullptr, 10))).count;
}

bool waitForParentWindow() {
  wchar_t parent[32] = {};
  GetEnvironmentVariableW(L"KORVAL_ONEFILE_PARENT", parent, 32);
  for (int i = 0; i < 600; ++i) {
    DWORD process = wcstoul(parent, nullptr, 10);
    EnumWindows(findWindowOfProcess, reinterpret_cast<LPARAM>(&process));
    if (process == 0) return true;
    Sleep(50);
  }
  return false;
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

void reportSecurity() {
  SecurityReport security = readSecurity(libraryDirectory());
  printf("security.read=%d\n", security.read ? 1 : 0);
  printf("security.protected=%d\n", security.protectedDacl ? 1 : 0);
  printf("security.owner=%s\n", security.owner.c_str());
  printf("security.user=%s\n", processUserSid().c_str());
  for (const std::string& entry : security.entries) printf("security.entry=%s\n", entry.c_str());
}

bool writeFileBelowLibrary(const wchar_t* relative) {
  HANDLE file = CreateFileW((libraryDirectory() + L"\\" + relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, "written by the application\n", 27, &written, nullptr) && written == 27;
  return CloseHandle(file) && ok;
}

// The process that created this one, as the system's process list has it (0: not found).
DWORD parentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

// Calls visit with the path of every file below directory.
template <typename Visit>
void visitFiles(const std::wstring& directory, Visit visit) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(extended(directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = directory + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      visitFiles(path, visit);
    } else {
      visit(path);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

size_t countTreeFiles() {
  size_t files = 0;
  visitFiles(libraryDirectory(), [&files](const std::wstring&) { ++files; });
  return files;
}

// Reads every file of the tree again and again until milliseconds have passed, as an application that
// loads its modules and data does: every file opened, read to its end and closed.
void readTree(DWORD milliseconds) {
  static char buffer[65536];
  ULONGLONG until = GetTickCount64() + milliseconds;
  do {
    visitFiles(libraryDirectory(), [](const std::wstring& path) {
      HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return;
      DWORD got = 0;
      while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      }
      CloseHandle(file);
    });
  } while (GetTickCount64() < until);
}

std::wstring quotedForCommandLine(const wchar_t* argument) {
  std::wstring text = argument;
  if (!text.empty() && text.find_first_of(L" \t\"") == std::wstring::npos) return text;
  return L"\"" + text + L"\"";  // the tests' arguments hold no quotes or trailing backslashes
}

// Starts argv[0] again with the arguments from first on, and waits until its run_code signals.
void startAgain(int argc, wchar_t** argv, int first) {
  wchar_t eventName[64];
  swprintf(eventName, 64, L"korval-probe-again-%lu", GetCurrentProcessId());
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, eventName);
  std::wstring line = quotedForCommandLine(argv[0]) + L" --signal " + eventName;
  for (int i = first; i < argc; ++i) line += L" " + quotedForCommandLine(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    printf("again-pid=none %lu\n", GetLastError());
    return;
  }
  HANDLE both[2] = {running, started.hProcess};
  WaitForMultipleObjects(2, both, FALSE, 60000);
  printf("again-pid=%lu\n", started.dwProcessId);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  CloseHandle(running);
}

// Starts libraryDirectory()\argv[first] with the arguments after it, inheriting no handle.
void startHelper(int argc, wchar_t** argv, int first, DWORD flags) {
  if (first >= argc) return;
  std::wstring program = libraryDirectory() + L"\\" + argv[first];
  std::wstring line = quotedForCommandLine(program.c_str());
  for (int i = first + 1; i < argc; ++i) line += L" " + quotedForCommandLine(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &started)) {
    printf("helper-pid=none %lu\n", GetLastError());
    return;
  }
  printf("helper-pid=%lu\n", started.dwProcessId);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

// The files below the library's directory when run_code began (for --tree-intact).
std::vector<std::wstring> filesAtStart;

void reportTreeIntact() {
  static char buffer[65536];
  printf("tree-files-at-start=%lu\n", static_cast<unsigned long>(filesAtStart.size()));
  for (const std::wstring& path : filesAtStart) {
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    bool read = file != INVALID_HANDLE_VALUE;
    DWORD got = 0;
    while (read && (read = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) {
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!read) {
      printf("tree-intact=no\ntree-missing=%s\n", utf8(path.c_str()).c_str());
      return;
    }
  }
  printf("tree-intact=yes\n");
}

// Whether option hands the arguments after it to another process.
bool handsTheRestOn(const wchar_t* option) {
  return wcscmp(option, L"--start-again") == 0 || wcscmp(option, L"--start-helper") == 0 ||
         wcscmp(option, L"--start-helper-breakaway") == 0;
}

void reportVariable(const wchar_t* name) {
  static wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(name, value, 32768);
  printf("env %s=%s\n", utf8(name).c_str(), n == 0 ? "(unset)" : utf8(value).c_str());
}
}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  for (int i = 1; i < argc && !handsTheRestOn(argv[i]); ++i) {
    if (i + 1 < argc && wcscmp(argv[i], L"--output") == 0) _wfreopen(argv[i + 1], L"w", stdout);
    if (wcscmp(argv[i], L"--tree-intact") == 0 && filesAtStart.empty()) {
      visitFiles(libraryDirectory(), [](const std::wstring& path) { filesAtStart.push_back(path); });
    }
  }
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("arg[%d]=<%s>\n", i, utf8(argv[i]).c_str());
  printf("library=%s\n", utf8(libraryPath).c_str());
  printf("module=%s\n", ownModulePath().c_str());
  printf("pid=%lu\n", GetCurrentProcessId());
  printf("ppid=%lu\n", parentProcessId());
  for (const RunVariableRow& row : runVariables) {
    std::wstring name(row.name, row.name + strlen(row.name));  // the names are ASCII
    reportVariable(name.c_str());
  }
  reportStartupInfo();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--ignore-ctrl-c") == 0) SetConsoleCtrlHandler(swallowControlEvent, TRUE);
    if (wcscmp(argv[i], L"--deepest") == 0) printf("deepest=%lu\n", static_cast<unsigned long>(deepestFile(libraryDirectory())));
    if (wcscmp(argv[i], L"--wait-parent-window") == 0) {
      printf("parent-window=%s\n", waitForParentWindow() ? "found" : "none");
    }
    if (wcscmp(argv[i], L"--modules") == 0) reportModules();
    if (wcscmp(argv[i], L"--parent-visible-windows") == 0) {
      printf("parent-visible-windows=%d\n", countParentVisibleWindows());
    }
    if (wcscmp(argv[i], L"--tree-files") == 0) printf("tree-files=%lu\n", static_cast<unsigned long>(countTreeFiles()));
    if (wcscmp(argv[i], L"--command-line") == 0) printf("command-line=%s\n", utf8(GetCommandLineW()).c_str());
    if (wcscmp(argv[i], L"--start-again") == 0) {
      fflush(stdout);
      startAgain(argc, argv, i + 1);
      break;  // the rest are the new instance's
    }
    if (wcscmp(argv[i], L"--start-helper") == 0 || wcscmp(argv[i], L"--start-helper-breakaway") == 0) {
      fflush(stdout);
      startHelper(argc, argv, i + 1, wcscmp(argv[i], L"--start-helper") == 0 ? 0 : CREATE_BREAKAWAY_FROM_JOB);
      break;  // the rest are the helper's
    }
    if (wcscmp(argv[i], L"--tree-intact") == 0) reportTreeIntact();
    if (wcscmp(argv[i], L"--security") == 0) reportSecurity();
    if (wcscmp(argv[i], L"--read-line") == 0) {
      char line[1024] = "";
      if (fgets(line, sizeof line, stdin) == nullptr) line[0] = 0;
      line[strcspn(line, "\r\n")] = 0;
      printf("stdin=%s\n", line);
    }
    if (i + 1 >= argc) break;
    if (wcscmp(argv[i], L"--exit") == 0) status = static_cast<int>(wcstoul(argv[i + 1], nullptr, 0));
    if (wcscmp(argv[i], L"--sleep") == 0) Sleep(static_cast<DWORD>(_wtoi(argv[i + 1])));
    if (wcscmp(argv[i], L"--read-tree") == 0) readTree(static_cast<DWORD>(_wtoi(argv[i + 1])));
    if (wcscmp(argv[i], L"--print-env") == 0) reportVariable(argv[i + 1]);
    if (wcscmp(argv[i], L"--write") == 0) {
      printf("write %s=%s\n", utf8(argv[i + 1]).c_str(), writeFileBelowLibrary(argv[i + 1]) ? "yes" : "no");
    }
    if (wcscmp(argv[i], L"--read-only") == 0) {
      std::wstring path = libraryDirectory() + L"\\" + argv[i + 1];
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
      DWORD attributes = GetFileAttributesW(path.c_str());
      printf("read-only %s=%s\n", utf8(argv[i + 1]).c_str(),
             attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) ? "yes" : "no");
    }
    if (wcscmp(argv[i], L"--session-window") == 0) {
      obeyEndSession = wcscmp(argv[i + 1], L"obey") == 0;
      HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      CloseHandle(CreateThread(nullptr, 0, runSessionWindow, made, 0, nullptr));
      WaitForSingleObject(made, 30000);
    }
    if (wcscmp(argv[i], L"--ready-file") == 0) {
      fflush(stdout);
      CloseHandle(CreateFileW(argv[i + 1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    }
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
