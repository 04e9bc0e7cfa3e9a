#include "scratch_temp.h"

#include <windows.h>

#include "paths/run_variables.h"
#include "test_files.h"

ScratchTemp::ScratchTemp(const std::wstring& label, size_t length) {
  wchar_t systemTemp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, systemTemp);
  std::wstring base(systemTemp, n);
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  std::wstring program = ownProgramPath();
  program = program.substr(program.find_last_of(L'\\') + 1);
  program = program.substr(0, program.rfind(L'.'));
  static int serial = 0;
  root_ = base + L"\\" + program + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
  if (!label.empty()) root_ += L"-" + label;
  path_ = root_ + L"\\temp";
  if (path_.size() < length) path_.append(length - path_.size(), L'p');
  // Left by an earlier process that had the same id and did not get to its end.
  removeTree(root_);
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW(path_.c_str(), nullptr);
  CreateDirectoryW(work().c_str(), nullptr);
  CreateDirectoryW(exe().c_str(), nullptr);
}

ScratchTemp::~ScratchTemp() {
  removeTree(root_);
}

void ScratchTemp::applyTo(ProcessRun& run) const {
  run.setVariables.emplace_back(L"TMP", path_);
  run.setVariables.emplace_back(L"TEMP", path_);
}

ProcessRun ScratchTemp::run(const std::wstring& application, const std::wstring& commandLine) const {
  ProcessRun run;
  run.application = application;
  run.commandLine = commandLine;
  run.currentDirectory = work();
  applyTo(run);
  for (const RunVariableRow& row : runVariables) run.unsetVariables.push_back(widen(row.name));
  run.timeoutMs = 60000;
  return run;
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

std::map<std::wstring, uint64_t> ScratchTemp::snapshot() const {
  std::map<std::wstring, uint64_t> entries;
  visitTree(root_, [&](const std::wstring& relative, const WIN32_FIND_DATAW& found) {
    bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries[relative] = directory ? 0 : (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  });
  return entries;
}

void ScratchTemp::removeTree(const std::wstring& path) {
  ::removeTree(path);
}

std::vector<std::wstring> newEntries(const std::map<std::wstring, uint64_t>& before,
                                     const std::map<std::wstring, uint64_t>& after) {
  std::vector<std::wstring> added;
  for (const auto& [path, size] : after) {
    auto old = before.find(path);
    if (old == before.end() || old->second != size) added.push_back(path);
  }
  return added;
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
