#include "scratch_temp.h"

#include <windows.h>

#include <shellapi.h>

#include "test_files.h"

ScratchTemp::ScratchTemp(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  static int serial = 0;
  path_ = std::wstring(temp) + L"korval-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(++serial) + L"-" + name;
  CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchTemp::~ScratchTemp() {
  removeTree(path_);
}

void ScratchTemp::applyTo(ProcessRun& run) const {
  run.setVariables.emplace_back(L"TMP", path_);
  run.setVariables.emplace_back(L"TEMP", path_);
}

std::vector<std::wstring> ScratchTemp::entries() const {
  std::vector<std::wstring> names = listDirectory(path_);
  for (auto& name : names) {
    if (name.back() == L'\\') name.pop_back();
  }
  return names;
}

std::string ScratchTemp::listing() const {
  std::string text;
  for (auto& name : entries()) text += narrow(name) + " ";
  return text;
}

void ScratchTemp::removeTree(const std::wstring& path) {
  std::wstring from = path;
  from.push_back(0);
  SHFILEOPSTRUCTW request{};
  request.wFunc = FO_DELETE;
  request.pFrom = from.c_str();
  request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  SHFileOperationW(&request);
}

ProcessResult runLauncher(const std::wstring& launcher, const std::vector<std::wstring>& arguments,
                          const ScratchTemp& scratch, ProcessRun run) {
  std::wstring path = launcher.find(L'\\') == std::wstring::npos ? programBeside(launcher) : launcher;
  std::vector<std::wstring> line{path};
  line.insert(line.end(), arguments.begin(), arguments.end());
  if (run.commandLine.empty()) run.commandLine = joinCommandLine(line);
  scratch.applyTo(run);
  return runProcess(run);
}
