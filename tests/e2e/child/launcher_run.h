// What the child's end-to-end tests share: a temporary directory of their own for each run (so that
// the target directory is the only thing a launcher puts there, and "nothing left" is checkable),
// running a packed launcher, and reading the probe's report.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <map>
#include <string>
#include <vector>

#include "process_runner.h"
#include "test_files.h"

// A fresh directory below the system's temporary directory, given to a launcher as its TMP and TEMP;
// removed with everything in it when the test is done. With a length, its path is padded to exactly
// that many units (when it is not longer already).
class ScratchTemp {
 public:
  explicit ScratchTemp(const std::wstring& name, size_t length = 0) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static int serial = 0;
    path_ = std::wstring(temp) + L"korval-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++serial) + L"-" + name;
    if (path_.size() < length) path_.append(length - path_.size(), L'p');
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchTemp() { removeTree(path_); }
  ScratchTemp(const ScratchTemp&) = delete;
  ScratchTemp& operator=(const ScratchTemp&) = delete;

  const std::wstring& path() const { return path_; }

  void applyTo(ProcessRun& run) const {
    run.setVariables.emplace_back(L"TMP", path_);
    run.setVariables.emplace_back(L"TEMP", path_);
  }

  // Names of what lies directly in the directory, directories without their trailing backslash.
  std::vector<std::wstring> entries() const {
    std::vector<std::wstring> names = listDirectory(path_);
    for (auto& name : names) {
      if (name.back() == L'\\') name.pop_back();
    }
    return names;
  }

  std::string listing() const {
    std::string text;
    for (auto& name : entries()) text += narrow(name) + " ";
    return text;
  }

  static void removeTree(const std::wstring& path) {
    std::wstring from = path;
    from.push_back(0);
    SHFILEOPSTRUCTW request{};
    request.wFunc = FO_DELETE;
    request.pFrom = from.c_str();
    request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    SHFileOperationW(&request);
  }

 private:
  std::wstring path_;
};

// Runs a launcher (a program in bin/, or any path) with the arguments after argument 0, in scratch.
inline ProcessResult runLauncher(const std::wstring& launcher, const std::vector<std::wstring>& arguments,
                                 const ScratchTemp& scratch, ProcessRun run = {}) {
  std::wstring path = launcher.find(L'\\') == std::wstring::npos ? programBeside(launcher) : launcher;
  std::vector<std::wstring> line{path};
  line.insert(line.end(), arguments.begin(), arguments.end());
  if (run.commandLine.empty()) run.commandLine = joinCommandLine(line);
  scratch.applyTo(run);
  return runProcess(run);
}

// The probe's report: "key=value" lines (environment lines as "env NAME"), arguments apart.
struct ProbeReport {
  std::map<std::string, std::string> values;

  explicit ProbeReport(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find("\r\n", at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      size_t equals = line.find('=');
      // Argument lines may hold anything, line ends included; tests look at them through argumentBlock.
      if (equals != std::string::npos && line.rfind("arg[", 0) != 0) {
        values.emplace(line.substr(0, equals), line.substr(equals + 1));
      }
      at = end + 2;
    }
  }

  std::string operator[](const std::string& key) const {
    auto found = values.find(key);
    return found == values.end() ? "(missing)" : found->second;
  }
};

// The start of the probe's report for these arguments, as its text-mode output writes it.
inline std::string argumentBlock(const std::vector<std::wstring>& arguments) {
  std::string block = "argc=" + std::to_string(arguments.size()) + "\r\n";
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string text;
    for (char c : narrow(arguments[i])) {
      if (c == '\n') text += '\r';
      text += c;
    }
    block += "arg[" + std::to_string(i) + "]=<" + text + ">\r\n";
  }
  return block;
}

inline std::wstring directoryOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\'));
}

// Both paths name the same directory, whatever their short or long, upper or lower case forms.
inline bool sameDirectory(const std::wstring& a, const std::wstring& b) {
  wchar_t longA[32768], longB[32768];
  if (GetLongPathNameW(a.c_str(), longA, 32768) == 0) return false;
  if (GetLongPathNameW(b.c_str(), longB, 32768) == 0) return false;
  return _wcsicmp(longA, longB) == 0;
}
