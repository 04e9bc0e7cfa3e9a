#include "process_runner.h"

#include <algorithm>
#include <thread>

std::wstring makeEnvironmentBlock(const ProcessRun& run) {
  std::vector<std::wstring> entries;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* entry = current; *entry != 0; entry += wcslen(entry) + 1) entries.emplace_back(entry);
  FreeEnvironmentStringsW(current);

  auto nameOf = [](const std::wstring& entry) {
    // Entries such as "=C:=C:\x" start with '=': their name runs to the second '='.
    size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
  };
  auto remove = [&](const std::wstring& name) {
    std::vector<std::wstring> kept;
    for (auto& entry : entries) {
      if (_wcsicmp(nameOf(entry).c_str(), name.c_str()) != 0) kept.push_back(entry);
    }
    entries.swap(kept);
  };
  for (auto& name : run.unsetVariables) remove(name);
  for (auto& [name, value] : run.setVariables) {
    remove(name);
    entries.push_back(name + L"=" + value);
  }
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(nameOf(a).c_str(), nameOf(b).c_str()) < 0;
  });
  std::wstring block;
  for (auto& entry : entries) {
    block += entry;
    block.push_back(0);
  }
  block.push_back(0);
  return block;
}

namespace {

// The fields of run that say how the program presents itself (GetStartupInfoW's besides the standard
// handles); title is the caller's copy of run.title, alive until the process is started.
void applyPresentation(const ProcessRun& run, STARTUPINFOW& startup, std::wstring& title) {
  startup.dwFlags |= run.startupFlags;
  startup.wShowWindow = run.showWindow;
  startup.dwX = run.x;
  startup.dwY = run.y;
  startup.dwXSize = run.xSize;
  startup.dwYSize = run.ySize;
  startup.dwXCountChars = run.xCountChars;
  startup.dwYCountChars = run.yCountChars;
  startup.dwFillAttribute = run.fillAttribute;
  if (!title.empty()) startup.lpTitle = title.data();
}

void drain(HANDLE pipe, std::string* into) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

}  // namespace

// Wine oddity: on a heavily loaded machine a start now and then fails with ERROR_INTERNAL_ERROR
// (1359) for no reason of the program's; the same start a moment later works. A test's own start
// of the program under test is retried a few times then, so that only the program is tested.
BOOL createProcessRetried(const ProcessRun& run, BOOL inheritHandles, DWORD flags, STARTUPINFOW* startup,
                          PROCESS_INFORMATION* process, DWORD* startError) {
  std::wstring environment = makeEnvironmentBlock(run);
  std::wstring commandLine = run.commandLine;
  BOOL ok = FALSE;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) Sleep(200);
    ok = CreateProcessW(run.application.empty() ? nullptr : run.application.c_str(), commandLine.data(), nullptr,
                        nullptr, inheritHandles, flags | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        run.currentDirectory.empty() ? nullptr : run.currentDirectory.c_str(), startup, process);
    *startError = ok ? 0 : GetLastError();
    if (ok || *startError != ERROR_INTERNAL_ERROR) break;
  }
  return ok;
}

ProcessResult runProcess(const ProcessRun& run) {
  ProcessResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  HANDLE inRead = nullptr, inWrite = nullptr;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (run.captureOutput) {
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    CreatePipe(&inRead, &inWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
  }

  std::wstring title = run.title;
  applyPresentation(run, startup, title);

  PROCESS_INFORMATION process{};
  BOOL ok = createProcessRetried(run, run.captureOutput ? TRUE : FALSE, 0, &startup, &process, &result.startError);
  if (run.captureOutput) {
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(inRead);
  }
  if (!ok) {
    if (run.captureOutput) {
      CloseHandle(outRead);
      CloseHandle(errRead);
      CloseHandle(inWrite);
    }
    return result;
  }
  result.started = true;
  result.processId = process.dwProcessId;
  CloseHandle(process.hThread);

  std::thread outReader, errReader;
  if (run.captureOutput) {
    outReader = std::thread(drain, outRead, &result.out);
    errReader = std::thread(drain, errRead, &result.err);
    DWORD written = 0;
    if (!run.input.empty()) WriteFile(inWrite, run.input.data(), static_cast<DWORD>(run.input.size()), &written, nullptr);
    CloseHandle(inWrite);
  }
  if (WaitForSingleObject(process.hProcess, run.timeoutMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(process.hProcess, 0xDEAD);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hProcess);
  if (run.captureOutput) {
    // A grandchild that inherited the pipes (the launcher's child) may hold them a little longer.
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
  }
  return result;
}

StartedProcess startProcess(const ProcessRun& run, HANDLE standardInput) {
  StartedProcess started;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (standardInput != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = standardInput;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  std::wstring title = run.title;
  applyPresentation(run, startup, title);
  PROCESS_INFORMATION process{};
  if (!createProcessRetried(run, standardInput != nullptr ? TRUE : FALSE, 0, &startup, &process, &started.startError)) {
    return started;
  }
  CloseHandle(process.hThread);
  started.process = process.hProcess;
  started.processId = process.dwProcessId;
  return started;
}

std::wstring quoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring joinCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line.push_back(L' ');
    line += quoteArgument(arguments[i]);
  }
  return line;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(n, 0);
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, 0);
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring ownProgramPath() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, n);
}

std::wstring programBeside(const std::wstring& name) {
  std::wstring own = ownProgramPath();
  return own.substr(0, own.find_last_of(L'\\') + 1) + name;
}
