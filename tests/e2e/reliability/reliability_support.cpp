/*
 * Helpers for the reliability tests: parse a target directory name, and run a launcher inside a
 * job object created with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. runInJob waits, stopping the whole
 * job on timeout and returning the output read back from files; startInJob returns at once with
 * the job and process handles for the caller to act on. Both create the process suspended, assign
 * it to the job and only then resume it, so every process it starts is in the job from the first.
 * activeProcessesOf and waitUntilJobIsEmpty poll such a job.
 */
#include "reliability_support.h"

#include <stdio.h>

// The six-character time part fixes where the random part begins, so the random part may hold '_'
// and may be empty. For example, "onefile_1234_567890_ab_c" gives pid "1234", timeUs "567890" and
// random "ab_c". parts is filled before the digit check, so it may hold values even when the
// result is false.
bool parseTargetName(const std::wstring& name, TargetName* parts) {
  const std::wstring prefix = L"onefile_";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t pidEnd = name.find(L'_', prefix.size());
  if (pidEnd == std::wstring::npos || pidEnd == prefix.size()) return false;
  // pidEnd + 7 must be the '_' after exactly six time characters.
  if (name.size() < pidEnd + 8 || name[pidEnd + 7] != L'_') return false;
  parts->pid = name.substr(prefix.size(), pidEnd - prefix.size());
  parts->timeUs = name.substr(pidEnd + 1, 6);
  parts->random = name.substr(pidEnd + 8);
  for (wchar_t c : parts->pid + parts->timeUs) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

namespace {
std::string readText(const std::wstring& path) {
  std::vector<uint8_t> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}
}  // namespace

ProcessResult runInJob(const ScratchTemp& scratch, const ProcessRun& run, int* processesAtTimeout) {
  ProcessResult result;
  *processesAtTimeout = 0;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Output goes to files rather than pipes, so a child that inherits them cannot keep this call
  // waiting for a pipe to close.
  std::wstring outPath = scratch.exe() + L"\\stdout.txt", errPath = scratch.exe() + L"\\stderr.txt";
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION process{};
  // Suspended until assigned, so the process cannot start a child outside the job before it runs.
  BOOL ok = createProcessRetried(run, TRUE, CREATE_SUSPENDED, &startup, &process, &result.startError);
  // The parent's copies are closed at once; only the started processes hold the handles.
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  if (ok) {
    result.started = true;
    result.processId = process.dwProcessId;
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, run.timeoutMs) != WAIT_OBJECT_0) {
      result.timedOut = true;
      // Room for 64 ids: one in the list struct plus 63 more, with NumberOfAssignedProcesses set
      // to that capacity.
      struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
      } ids{};
      ids.list.NumberOfAssignedProcesses = 64;
      if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
        *processesAtTimeout = static_cast<int>(ids.list.NumberOfProcessIdsInList);
      }
      TerminateJobObject(job, 0xDEAD);
      // Waiting after the terminate makes the exit code read next final (0xDEAD).
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hProcess);
  }
  // Closing the job ends whatever of it still runs: a child whose parent was stopped.
  CloseHandle(job);
  // Read even when the start failed: CREATE_ALWAYS made the files, so both texts are empty then.
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

JobStart startInJob(const ProcessRun& run) {
  JobStart start;
  start.job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(start.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  // Standard handles on NUL, not this process's: see startInJob's contract.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  BOOL started = createProcessRetried(run, TRUE, CREATE_SUSPENDED, &startup, &process, &start.process.startError);
  CloseHandle(nul);
  // On failure the job is still returned open, for the caller to close.
  if (!started) return start;
  AssignProcessToJobObject(start.job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  start.process.process = process.hProcess;
  start.process.processId = process.dwProcessId;
  return start;
}

int activeProcessesOf(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
    return -1;
  }
  // Gives -1 when the query fails, which waitUntilJobIsEmpty counts as not empty until its time is
  // up.
  return static_cast<int>(accounting.ActiveProcesses);
}

// Polls every 20 ms; a job already empty returns true without sleeping.
bool waitUntilJobIsEmpty(HANDLE job, DWORD timeoutMs) {
  ULONGLONG until = GetTickCount64() + timeoutMs;
  while (activeProcessesOf(job) != 0) {
    if (GetTickCount64() >= until) return false;
    Sleep(20);
  }
  return true;
}
