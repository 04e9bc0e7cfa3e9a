#include "tree/tree_job.h"

#include "base/wide_text.h"
#include "tree/file_system.h"

namespace {

constexpr wchar_t jobNamePrefix[] = L"Local\\korval-onefile-tree-";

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
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
  // A job that cannot be asked counts as running: the tree stays for a later sweep.
  bool runs = !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) ||
              accounting.ActiveProcesses != 0;
  CloseHandle(job);
  return runs;
}

bool jobRunsBesides(HANDLE job, DWORD processId) {
  // Room for two: one that is not processId is all that is asked for. A list that does not fit fails
  // with ERROR_MORE_DATA and still gives the count.
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[1];
  } ids;
  ids.list.NumberOfAssignedProcesses = 2;
  ids.list.NumberOfProcessIdsInList = 0;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  if (ids.list.NumberOfAssignedProcesses > 1) return true;
  return ids.list.NumberOfAssignedProcesses == 1 &&
         (ids.list.NumberOfProcessIdsInList == 0 || ids.list.ProcessIdList[0] != processId);
}
