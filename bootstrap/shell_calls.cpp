#include "bootstrap/shell_calls.h"

#include <shellapi.h>
#include <shlobj.h>

namespace {

typedef HRESULT(WINAPI* GetFolderPathFunction)(HWND, int, HANDLE, DWORD, LPWSTR);
typedef LPWSTR*(WINAPI* SplitCommandLineFunction)(LPCWSTR, int*);
typedef int(WINAPI* FileOperationFunction)(LPSHFILEOPSTRUCTW);

// Main thread and console control thread may both ask; a second load of the same library only adds
// a reference, and both threads store the same address, so no lock is needed.
void* shellFunction(const char* name) {
  static HMODULE volatile shell;
  if (shell == nullptr) shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(shell, name));
}

}  // namespace

HRESULT shellFolderPath(int folder, wchar_t* path) {
  auto function = reinterpret_cast<GetFolderPathFunction>(shellFunction("SHGetFolderPathW"));
  if (function == nullptr) return E_FAIL;
  return function(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
}

wchar_t** shellSplitCommandLine(const wchar_t* commandLine, int* count) {
  auto function = reinterpret_cast<SplitCommandLineFunction>(shellFunction("CommandLineToArgvW"));
  if (function == nullptr) return nullptr;
  return function(commandLine, count);
}

int shellFileOperation(_SHFILEOPSTRUCTW* request) {
  auto function = reinterpret_cast<FileOperationFunction>(shellFunction("SHFileOperationW"));
  if (function == nullptr) return ERROR_MOD_NOT_FOUND;
  return function(request);
}
