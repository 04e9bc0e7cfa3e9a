// The benchmark's entry library: run_code stamps the time and returns at once, so that a launcher's
// start-up can be timed up to the moment the packed application gets control.
//
// Optionally (environment, see stamps.h): it writes a report of its own and its parent's memory
// counters and of the launcher's environment, and waits for an event before returning, which keeps
// the parent alive with its tree unpacked while the driver starts further children beside it.
#include <windows.h>

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "paths/run_variables.h"
#include "stamps.h"

namespace {

BenchSlot* openSlot() {
  wchar_t name[256], slotText[32];
  if (GetEnvironmentVariableW(BENCH_STAMPS_NAME_VARIABLE, name, 256) == 0) return nullptr;
  int slot = 0;
  if (GetEnvironmentVariableW(BENCH_SLOT_VARIABLE, slotText, 32) != 0) slot = _wtoi(slotText);
  if (slot < 0 || slot >= benchSlotCount) return nullptr;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr) return nullptr;
  auto* stamps = static_cast<BenchStamps*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(BenchStamps)));
  return stamps == nullptr ? nullptr : &stamps->slots[slot];
}

void appendCounters(FILE* out, const char* who, HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
    fprintf(out, "%s_counters=unavailable %lu\n", who, GetLastError());
    return;
  }
  fprintf(out, "%s_peak_working_set=%llu\n", who, static_cast<unsigned long long>(counters.PeakWorkingSetSize));
  fprintf(out, "%s_working_set=%llu\n", who, static_cast<unsigned long long>(counters.WorkingSetSize));
  fprintf(out, "%s_peak_commit=%llu\n", who, static_cast<unsigned long long>(counters.PeakPagefileUsage));
  fprintf(out, "%s_commit=%llu\n", who, static_cast<unsigned long long>(counters.PrivateUsage));
}

// The run's variable, or null when it is not set.
const wchar_t* runVariable(RunVariable variable) {
  static wchar_t value[32768];
  wchar_t name[64] = {};
  for (size_t i = 0; runVariableName(variable)[i] != 0; ++i) name[i] = runVariableName(variable)[i];  // ASCII
  return GetEnvironmentVariableW(name, value, 32768) == 0 ? nullptr : value;
}

void writeReport(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  wchar_t path[MAX_PATH * 2], temporary[MAX_PATH * 2 + 8];
  if (GetEnvironmentVariableW(BENCH_REPORT_VARIABLE, path, MAX_PATH * 2) == 0) return;
  swprintf(temporary, MAX_PATH * 2 + 8, L"%ls.tmp", path);
  FILE* out = _wfopen(temporary, L"w");
  if (out == nullptr) return;
  fprintf(out, "child_pid=%lu\n", GetCurrentProcessId());
  fprintf(out, "argc=%d\n", argc);
  fprintf(out, "library=%ls\n", libraryPath);
  (void)argv;
  appendCounters(out, "child", GetCurrentProcess());
  if (const wchar_t* parentText = runVariable(RunVariable::parent)) {
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(_wtoi(parentText)));
    if (parent != nullptr) {
      appendCounters(out, "parent", parent);
      CloseHandle(parent);
    }
  }
  for (const RunVariableRow& row : runVariables) {
    if (const wchar_t* value = runVariable(row.variable)) fprintf(out, "env %s=%ls\n", row.name, value);
  }
  fclose(out);
  // Renamed into place so that a driver polling for the report never reads half of it.
  MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  BenchSlot* slot = openSlot();
  if (slot != nullptr) slot->entered = now.QuadPart;

  writeReport(argc, argv, libraryPath);
  wchar_t holdName[256], readyName[256];
  if (GetEnvironmentVariableW(BENCH_READY_VARIABLE, readyName, 256) != 0) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName);
    if (ready != nullptr) SetEvent(ready);
  }
  if (GetEnvironmentVariableW(BENCH_HOLD_VARIABLE, holdName, 256) != 0) {
    HANDLE hold = OpenEventW(SYNCHRONIZE, FALSE, holdName);
    if (hold != nullptr) WaitForSingleObject(hold, INFINITE);
  }

  QueryPerformanceCounter(&now);
  if (slot != nullptr) slot->returned = now.QuadPart;
  return 0;
}
