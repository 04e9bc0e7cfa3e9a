#include "child/child_job.h"

#include <string.h>

#include "tree/tree_job.h"

namespace {

// The job list attribute (ProcThreadAttributeJobList, 13, an input value), which the toolchain's
// headers do not name.
constexpr DWORD_PTR jobListAttribute = 13 | 0x00020000;

// An attribute list of one attribute: the system says how many bytes it needs (about 48 on x64).
constexpr size_t attributeListCapacity = 256;

void setJobLimits(HANDLE job, DWORD limits) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION information;
  memset(&information, 0, sizeof information);
  information.BasicLimitInformation.LimitFlags = limits;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &information, sizeof information);
}

// The start with the job in the attribute list: the system makes the child inside it. FALSE with
// ERROR_NOT_SUPPORTED when the system has no such attribute.
BOOL startWithJobList(HANDLE job, const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                      const STARTUPINFOW& startup, PROCESS_INFORMATION* started) {
  alignas(8) static unsigned char listBytes[attributeListCapacity];
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes);
  if (size == 0 || size > sizeof listBytes || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  BOOL started_ = FALSE;
  if (UpdateProcThreadAttribute(list, 0, jobListAttribute, &job, sizeof job, nullptr, nullptr)) {
    STARTUPINFOEXW extended;
    memset(&extended, 0, sizeof extended);
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    started_ = CreateProcessW(application, commandLine, nullptr, nullptr, inheritHandles,
                              flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &extended.StartupInfo, started);
  } else {
    // Before Windows 10 the attribute is unknown.
    SetLastError(ERROR_NOT_SUPPORTED);
  }
  DWORD error = GetLastError();
  DeleteProcThreadAttributeList(list);
  SetLastError(error);
  return started_;
}

}  // namespace

#ifdef KORVAL_BENCH_NO_CHILD_JOB
// The bench's launcher without the job (bench/CMakeLists.txt): what a start costs without it.
HANDLE makeChildJob(const wchar_t*) {
  return nullptr;
}
#else
HANDLE makeChildJob(const wchar_t* tree) {
  wchar_t name[treeJobNameCapacity];
  HANDLE job = nullptr;
  if (tree != nullptr && nameTreeJob(tree, name)) {
    job = CreateJobObjectW(nullptr, name);
    // Not this run's: its members and limits are another's.
    if (job != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  if (job == nullptr) job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) setJobLimits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK);
  return job;
}
#endif

BOOL startProcessInJob(HANDLE job, const wchar_t* application, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                       const STARTUPINFOW& startup, PROCESS_INFORMATION* started, bool* inJob) {
  *inJob = false;
  STARTUPINFOW plain = startup;
  if (job == nullptr) {
    return CreateProcessW(application, commandLine, nullptr, nullptr, inheritHandles, flags, nullptr, nullptr, &plain,
                          started);
  }
  if (startWithJobList(job, application, commandLine, inheritHandles, flags, startup, started)) {
    *inJob = true;
    return TRUE;
  }
  // No job list (ERROR_NOT_SUPPORTED), or a job that the system would not give the child (refused
  // nesting, which the system reports as a denial of access or a bad parameter): the start as before,
  // suspended until it is in the job, or left out of it when the system refuses that too. A program
  // that cannot be opened fails here again, with its own error. Any other failure is the start's.
  DWORD error = GetLastError();
  if (error != ERROR_NOT_SUPPORTED && error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_PARAMETER) return FALSE;
  if (!CreateProcessW(application, commandLine, nullptr, nullptr, inheritHandles, flags | CREATE_SUSPENDED, nullptr,
                      nullptr, &plain, started)) {
    return FALSE;
  }
  *inJob = AssignProcessToJobObject(job, started->hProcess) != FALSE;
  ResumeThread(started->hThread);
  return TRUE;
}

void releaseChildJob(HANDLE job) {
  if (job != nullptr) setJobLimits(job, JOB_OBJECT_LIMIT_BREAKAWAY_OK);
}
