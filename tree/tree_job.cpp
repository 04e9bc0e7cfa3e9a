#include "tree/tree_job.h"

#include <wchar.h>

#include "base/wide_text.h"
#include "tree/file_system.h"

namespace {

constexpr wchar_t jobNamePrefix[] = L"Local\\korval-onefile-tree-";

constexpr DWORD listedProcessCapacity = 64;

// Wine oddity: the first window of a Wine session makes Wine start its desktop process
// (C:\windows\system32\explorer.exe /desktop) from the process that made the window, so that it joins
// that process's job, and it lives for as long as the session has windows. It runs nothing of the
// tree and is not counted. Windows keeps its explorer.exe in the Windows folder, not in the system
// folder, and starts it from no application: the rule never matches there.
bool isWineDesktopProcess(DWORD processId) {
  wchar_t desktop[MAX_PATH + 16];
  UINT length = GetSystemDirectoryW(desktop, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  appendWideText(desktop, MAX_PATH + 16, L"\\explorer.exe");
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  wchar_t image[MAX_PATH + 16];
  DWORD size = MAX_PATH + 16;
  bool desktopProcess = QueryFullProcessImageNameW(process, 0, image, &size) && _wcsicmp(image, desktop) == 0;
  CloseHandle(process);
  return desktopProcess;
}

}  // namespace

bool nameTreeJob(const wchar_t* tree, wchar_t name[treeJobNameCapacity]) {
  // A directory opens only with backup semantics; attributes are all that is read.
  OwnedHandle directory = openFileAt(tree, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION information;
  if (!directory.valid() || !GetFileInformationByHandle(directory.get(), &information)) return false;
  copyWideText(name, treeJobNameCapacity, jobNamePrefix);
  appendDecimal(name, treeJobNameCapacity, information.dwVolumeSerialNumber);
  appendWideUnit(name, treeJobNameCapacity, L'-');
  appendDecimal(name, treeJobNameCapacity,
                (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow);
  return true;
}

bool treeJobRuns(const wchar_t* tree) {
  wchar_t name[treeJobNameCapacity];
  if (!nameTreeJob(tree, name)) return false;
  HANDLE job = OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, name);
  if (job == nullptr) return false;
  bool runs = jobRunsBesides(job, 0);
  CloseHandle(job);
  return runs;
}

bool jobRunsBesides(HANDLE job, DWORD processId) {
  // A list that does not fit fails with ERROR_MORE_DATA and still gives the count: more processes than
  // fit here are more than Wine's desktop process and processId.
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[listedProcessCapacity - 1];
  } ids;
  ids.list.NumberOfAssignedProcesses = 0;
  ids.list.NumberOfProcessIdsInList = 0;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  if (ids.list.NumberOfAssignedProcesses > ids.list.NumberOfProcessIdsInList) return true;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
    if (id != processId && !isWineDesktopProcess(id)) return true;
  }
  return false;
}
