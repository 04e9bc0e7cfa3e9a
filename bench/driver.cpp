// bench_driver: starts programs under Wine (or Windows) and times them with the same clock that the
// benchmark's run_code stamps with. Prints "key=value" lines for bench.py.
//
// KORVAL_BENCH_TEMP, when set, is the TEMP and TMP of every program that the driver starts.
//
//   bench_driver trivial PROGRAM COUNT
//       starts PROGRAM COUNT times, one after the other: trivial_ms (creation to exit) for each
//   bench_driver stress PROGRAM COUNT
//       starts PROGRAM COUNT times, one after the other, and counts the starts that fail and the runs
//       that end with another status than 0: a packed launcher that cannot start its child says so
//       and ends with 2. Prints starts=, failed_starts=, failed_runs= and each odd status once.
//   bench_driver launch LAUNCHER REPORT [--poll MS] [--windows MS] [--children N]
//       starts a packed launcher whose entry is the benchmark's run_code, and reports
//         startup_ms   process creation until run_code runs in the child
//         cleanup_ms   run_code returning until the parent has exited (child exit, deletion, parent exit)
//         exit_status  the parent's
//       --poll MS      reads the parent's memory counters every MS milliseconds while it runs: the
//                      highest values seen (parent_max_*). Costs the parent a little time; use apart.
//       --windows MS   looks for a visible window of the parent every MS milliseconds while it runs
//                      (its progress window): windows_seen, the number of looks that found one.
//       --children N   keeps run_code waiting, with the tree unpacked and the parent alive, and starts N
//                      further children of the same launcher with the parent's environment: the child
//                      role alone, child_start_ms for each. REPORT gets run_code's own report.
//   bench_driver peer PROGRAM ARGUMENTS_FILE STATUS [ARG...]
//       starts PROGRAM once (a packed launcher of any kind whose entry is bench_console.exe, or that
//       program itself) with the ARGs on its command line, quoted as the C runtime parses them, and
//       asks the entry to write the arguments it gets to ARGUMENTS_FILE and to exit with STATUS:
//         startup_ms   process creation until run_code runs, in whichever process it runs ("none" if
//                      it never ran)
//         total_ms     process creation until PROGRAM has exited
//         exit_status  PROGRAM's, all 32 bits
//   bench_driver ended LAUNCHER REPORT COUNT
//       leaves COUNT ended runs' trees in the launcher's temporary folder, as parents killed hard leave
//       them: starts the launcher COUNT times, each run held in run_code, kills each parent once its
//       run_code runs (as `taskkill /F` does), then lets the applications end and waits for them.
//       REPORT is run_code's report file, read for each child's process id. Prints ended_trees=COUNT.
#include <windows.h>

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <map>
#include <string>
#include <vector>

#include "stamps.h"
#include "visible_windows.h"

namespace {

double frequency() {
  static LARGE_INTEGER f{};
  if (f.QuadPart == 0) QueryPerformanceFrequency(&f);
  return static_cast<double>(f.QuadPart);
}

int64_t now() {
  LARGE_INTEGER n;
  QueryPerformanceCounter(&n);
  return n.QuadPart;
}

double milliseconds(int64_t from, int64_t to) {
  return 1000.0 * static_cast<double>(to - from) / frequency();
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bench_driver: %s (error %lu)\n", what, GetLastError());
  exit(2);
}

// One argument as the C runtime and CommandLineToArgvW read it back: quotes around it when it is empty
// or holds a blank or a quote; a run of backslashes doubled only where a quote follows it.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

HANDLE start(const std::wstring& program, const std::wstring& arguments = L"") {
  std::wstring commandLine = L"\"" + program + L"\"" + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    fail("cannot start the program");
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

int runTrivial(const std::wstring& program, int count) {
  for (int i = 0; i < count; ++i) {
    int64_t begin = now();
    HANDLE process = start(program);
    WaitForSingleObject(process, INFINITE);
    int64_t end = now();
    CloseHandle(process);
    printf("trivial_ms=%.3f\n", milliseconds(begin, end));
  }
  return 0;
}

int runStress(const std::wstring& program, int count) {
  int failedStarts = 0, failedRuns = 0;
  std::map<DWORD, int> statuses;
  for (int i = 0; i < count; ++i) {
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      ++failedStarts;
      continue;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (status != 0) {
      ++failedRuns;
      ++statuses[status];
    }
  }
  printf("starts=%d\nfailed_starts=%d\nfailed_runs=%d\n", count, failedStarts, failedRuns);
  for (const auto& [status, times] : statuses) printf("status=0x%lX x%d\n", status, times);
  return 0;
}

struct Maxima {
  SIZE_T peakWorkingSet = 0, workingSet = 0, peakCommit = 0, commit = 0;
  bool seen = false;
};

void sample(HANDLE process, Maxima& maxima) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) return;
  // API oddity (Wine): the counters of a process that has ended read as success with every value 0.
  if (counters.PeakWorkingSetSize == 0) return;
  maxima.seen = true;
  maxima.peakWorkingSet = std::max(maxima.peakWorkingSet, counters.PeakWorkingSetSize);
  maxima.workingSet = std::max(maxima.workingSet, counters.WorkingSetSize);
  maxima.peakCommit = std::max(maxima.peakCommit, counters.PeakPagefileUsage);
  maxima.commit = std::max(maxima.commit, counters.PrivateUsage);
}

std::map<std::wstring, std::wstring> readReportEnvironment(const std::wstring& report) {
  std::map<std::wstring, std::wstring> values;
  FILE* in = _wfopen(report.c_str(), L"r");
  if (in == nullptr) fail("run_code wrote no report");
  char line[65536];
  while (fgets(line, sizeof line, in) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("env ", 0) != 0) continue;
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::wstring wide(text.size(), 0);
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                static_cast<int>(wide.size()));
    wide.resize(n);
    size_t wideEquals = wide.find(L'=');
    values[wide.substr(4, wideEquals - 4)] = wide.substr(wideEquals + 1);
  }
  fclose(in);
  return values;
}

// Starts further children beside a held run: the environment is exactly the one the launcher's parent
// gave its own child, so each one finds the live parent, derives the same directory and loads the
// entry library from the tree that is already there.
void runExtraChildren(const std::wstring& launcher, const std::wstring& report, int count, BenchStamps* stamps) {
  std::map<std::wstring, std::wstring> environment = readReportEnvironment(report);
  for (auto& [name, value] : environment) SetEnvironmentVariableW(name.c_str(), value.c_str());
  SetEnvironmentVariableW(BENCH_HOLD_VARIABLE, nullptr);
  SetEnvironmentVariableW(BENCH_READY_VARIABLE, nullptr);
  SetEnvironmentVariableW(BENCH_REPORT_VARIABLE, nullptr);
  for (int i = 1; i <= count && i < benchSlotCount; ++i) {
    wchar_t slot[16];
    swprintf(slot, 16, L"%d", i);
    SetEnvironmentVariableW(BENCH_SLOT_VARIABLE, slot);
    int64_t begin = now();
    HANDLE child = start(launcher);
    WaitForSingleObject(child, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child, &status);
    CloseHandle(child);
    if (stamps->slots[i].entered == 0) {
      fprintf(stderr, "bench_driver: a child started beside the parent did not reach run_code (status %lu)\n", status);
      exit(2);
    }
    printf("child_start_ms=%.3f\n", milliseconds(begin, stamps->slots[i].entered));
  }
  for (auto& [name, value] : environment) SetEnvironmentVariableW(name.c_str(), nullptr);
}

// The shared memory that run_code stamps; the process keeps it for its whole life.
void createStamps(wchar_t (&name)[128], BenchStamps*& stamps) {
  swprintf(name, 128, L"korval_bench_stamps_%lu", GetCurrentProcessId());
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(BenchStamps), name);
  if (mapping == nullptr) fail("cannot create the stamps");
  stamps = static_cast<BenchStamps*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(BenchStamps)));
  if (stamps == nullptr) fail("cannot map the stamps");
}

int runLaunch(const std::wstring& launcher, const std::wstring& report, DWORD pollMs, DWORD windowsMs, int children) {
  wchar_t name[128], readyName[128], holdName[128];
  BenchStamps* stamps = nullptr;
  createStamps(name, stamps);
  swprintf(readyName, 128, L"korval_bench_ready_%lu", GetCurrentProcessId());
  swprintf(holdName, 128, L"korval_bench_hold_%lu", GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, readyName);
  HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, holdName);
  if (ready == nullptr || hold == nullptr) fail("cannot create the events");

  DeleteFileW(report.c_str());
  SetEnvironmentVariableW(BENCH_STAMPS_NAME_VARIABLE, name);
  SetEnvironmentVariableW(BENCH_SLOT_VARIABLE, L"0");
  SetEnvironmentVariableW(BENCH_REPORT_VARIABLE, report.c_str());
  SetEnvironmentVariableW(BENCH_READY_VARIABLE, readyName);
  SetEnvironmentVariableW(BENCH_HOLD_VARIABLE, children > 0 ? holdName : nullptr);

  Maxima parent;
  int64_t begin = now();
  HANDLE process = start(launcher);
  int windowsSeen = 0;
  DWORD interval = pollMs != 0 ? pollMs : windowsMs != 0 ? windowsMs : INFINITE;
  bool childrenDone = children == 0;
  int64_t end = 0;
  for (;;) {
    HANDLE waits[2] = {process, ready};
    DWORD result = WaitForMultipleObjects(childrenDone ? 1 : 2, waits, FALSE, interval);
    if (result == WAIT_OBJECT_0) {
      end = now();
      break;
    }
    if (result == WAIT_OBJECT_0 + 1) {
      runExtraChildren(launcher, report, children, stamps);
      childrenDone = true;
      SetEvent(hold);
      continue;
    }
    if (result == WAIT_TIMEOUT) {
      if (pollMs != 0) sample(process, parent);
      if (windowsMs != 0) {
        if (findVisibleWindows(GetProcessId(process)).count > 0) ++windowsSeen;
      }
      continue;
    }
    fail("wait failed");
  }
  // On Windows the counters of an ended process can still be read through its handle; under Wine they
  // cannot, and the samples taken while it ran are all there is.
  sample(process, parent);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);

  printf("exit_status=%lu\n", status);
  if (stamps->slots[0].entered == 0) {
    fprintf(stderr, "bench_driver: run_code never ran (exit status %lu)\n", status);
    return 2;
  }
  printf("startup_ms=%.3f\n", milliseconds(begin, stamps->slots[0].entered));
  printf("cleanup_ms=%.3f\n", milliseconds(stamps->slots[0].returned, end));
  printf("total_ms=%.3f\n", milliseconds(begin, end));
  if (windowsMs != 0) printf("windows_seen=%d\n", windowsSeen);
  if (parent.seen) {
    printf("parent_max_peak_working_set=%llu\n", static_cast<unsigned long long>(parent.peakWorkingSet));
    printf("parent_max_working_set=%llu\n", static_cast<unsigned long long>(parent.workingSet));
    printf("parent_max_peak_commit=%llu\n", static_cast<unsigned long long>(parent.peakCommit));
    printf("parent_max_commit=%llu\n", static_cast<unsigned long long>(parent.commit));
  }
  return 0;
}

int runPeer(const std::wstring& program, const std::wstring& argumentsFile, const std::wstring& status,
            int argc, wchar_t** argv) {
  wchar_t name[128];
  BenchStamps* stamps = nullptr;
  createStamps(name, stamps);
  std::wstring arguments;
  for (int i = 0; i < argc; ++i) arguments += L" " + quoted(argv[i]);
  DeleteFileW(argumentsFile.c_str());
  SetEnvironmentVariableW(BENCH_STAMPS_NAME_VARIABLE, name);
  SetEnvironmentVariableW(BENCH_SLOT_VARIABLE, L"0");
  SetEnvironmentVariableW(BENCH_ARGUMENTS_VARIABLE, argumentsFile.c_str());
  SetEnvironmentVariableW(BENCH_STATUS_VARIABLE, status.c_str());

  int64_t begin = now();
  HANDLE process = start(program, arguments);
  WaitForSingleObject(process, INFINITE);
  int64_t end = now();
  DWORD exitStatus = 0;
  GetExitCodeProcess(process, &exitStatus);
  CloseHandle(process);

  printf("exit_status=%lu\n", exitStatus);
  if (stamps->slots[0].entered == 0) {
    printf("startup_ms=none\n");
  } else {
    printf("startup_ms=%.3f\n", milliseconds(begin, stamps->slots[0].entered));
  }
  printf("total_ms=%.3f\n", milliseconds(begin, end));
  return 0;
}

// The held runs' event: set however the driver ends, so that a failed start leaves no run waiting.
HANDLE endedHold;

int runEnded(const std::wstring& launcher, const std::wstring& report, int count) {
  wchar_t readyName[128], holdName[128];
  swprintf(readyName, 128, L"korval_bench_ended_ready_%lu", GetCurrentProcessId());
  swprintf(holdName, 128, L"korval_bench_ended_hold_%lu", GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, readyName);
  HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, holdName);
  if (ready == nullptr || hold == nullptr) fail("cannot create the events");
  endedHold = hold;
  atexit([] { SetEvent(endedHold); });
  SetEnvironmentVariableW(BENCH_READY_VARIABLE, readyName);
  SetEnvironmentVariableW(BENCH_HOLD_VARIABLE, holdName);
  SetEnvironmentVariableW(BENCH_REPORT_VARIABLE, report.c_str());
  std::vector<HANDLE> applications;
  for (int i = 0; i < count; ++i) {
    DeleteFileW(report.c_str());
    HANDLE parent = start(launcher);
    HANDLE waits[2] = {ready, parent};
    if (WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0) fail("run_code never ran");
    TerminateProcess(parent, 1);
    WaitForSingleObject(parent, INFINITE);
    CloseHandle(parent);
    FILE* in = _wfopen(report.c_str(), L"r");
    if (in == nullptr) fail("run_code wrote no report");
    unsigned long child = 0;
    char line[1024];
    while (fgets(line, sizeof line, in) != nullptr) {
      if (sscanf(line, "child_pid=%lu", &child) == 1) break;
    }
    fclose(in);
    HANDLE application = OpenProcess(SYNCHRONIZE, FALSE, child);
    if (application == nullptr) fail("cannot open the application's process");
    applications.push_back(application);
  }
  SetEvent(hold);
  for (HANDLE application : applications) {
    WaitForSingleObject(application, INFINITE);
    CloseHandle(application);
  }
  printf("ended_trees=%d\n", count);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // KORVAL_BENCH_TEMP: the temporary folder of every program started here. Wine gives Windows programs
  // TEMP and TMP from its own registry, whatever the Linux side set.
  wchar_t temp[MAX_PATH];
  DWORD tempLength = GetEnvironmentVariableW(L"KORVAL_BENCH_TEMP", temp, MAX_PATH);
  if (tempLength > 0 && tempLength < MAX_PATH) {
    SetEnvironmentVariableW(L"TEMP", temp);
    SetEnvironmentVariableW(L"TMP", temp);
  }
  if (argc == 4 && wcscmp(argv[1], L"trivial") == 0) return runTrivial(argv[2], _wtoi(argv[3]));
  if (argc == 4 && wcscmp(argv[1], L"stress") == 0) return runStress(argv[2], _wtoi(argv[3]));
  if (argc >= 4 && wcscmp(argv[1], L"launch") == 0) {
    DWORD pollMs = 0, windowsMs = 0;
    int children = 0;
    for (int i = 4; i + 1 < argc; i += 2) {
      if (wcscmp(argv[i], L"--poll") == 0) pollMs = static_cast<DWORD>(_wtoi(argv[i + 1]));
      if (wcscmp(argv[i], L"--windows") == 0) windowsMs = static_cast<DWORD>(_wtoi(argv[i + 1]));
      if (wcscmp(argv[i], L"--children") == 0) children = _wtoi(argv[i + 1]);
    }
    return runLaunch(argv[2], argv[3], pollMs, windowsMs, children);
  }
  if (argc >= 5 && wcscmp(argv[1], L"peer") == 0) return runPeer(argv[2], argv[3], argv[4], argc - 5, argv + 5);
  if (argc == 5 && wcscmp(argv[1], L"ended") == 0) return runEnded(argv[2], argv[3], _wtoi(argv[4]));
  fprintf(stderr, "usage: bench_driver trivial PROGRAM COUNT | stress PROGRAM COUNT | launch LAUNCHER REPORT "
                  "[--poll MS] [--windows MS] [--children N] | peer PROGRAM ARGUMENTS_FILE STATUS [ARG...] | "
                  "ended LAUNCHER REPORT COUNT\n");
  return 2;
}
