// korval-run: starts a program under Wine (or Windows) and reports its full 32-bit exit status, which
// Wine would cut to 8 bits on its way to Linux. The program's output goes straight through.
//
//   korval-run [--env NAME=VALUE]... [--unset NAME]... [--cwd DIR] [--timeout MS]
//              [--status-file FILE] [--] PROGRAM [ARGUMENT]...
//   korval-run --keep-desktop
//
// --keep-desktop holds a hidden window on the desktop until it is ended. Wine starts its desktop
// process (explorer.exe) for the first window on a desktop, and that process inherits the Linux-side
// standard error of the program whose window it was and keeps it open for as long as the desktop has
// a user; a test's pipe would then stay open long after the program under test ended. Started first,
// with its output sent to /dev/null, this keeps that one desktop process, and nothing else inherits.
#include <stdio.h>

#include "process_runner.h"

namespace {
int keepDesktop() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"KorvalRunKeepDesktop";
  RegisterClassW(&windowClass);
  if (CreateWindowExW(WS_EX_TOOLWINDOW, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                      windowClass.hInstance, nullptr) == nullptr) {
    fprintf(stderr, "korval-run: cannot make a window (error %lu)\n", GetLastError());
  }
  // Even without a window (no display) the thread holds the desktop; it waits until it is ended.
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && wcscmp(argv[1], L"--keep-desktop") == 0) return keepDesktop();
  ProcessRun run;
  run.captureOutput = false;
  run.timeoutMs = INFINITE;
  std::wstring statusFile;
  int i = 1;
  for (; i < argc; ++i) {
    std::wstring option = argv[i];
    if (option == L"--") {
      ++i;
      break;
    }
    if (option.rfind(L"--", 0) != 0) break;
    if (i + 1 >= argc) {
      fprintf(stderr, "korval-run: %ls needs a value\n", option.c_str());
      return 2;
    }
    std::wstring value = argv[++i];
    if (option == L"--env") {
      size_t equals = value.find(L'=');
      run.setVariables.emplace_back(value.substr(0, equals), equals == std::wstring::npos ? L"" : value.substr(equals + 1));
    } else if (option == L"--unset") {
      run.unsetVariables.push_back(value);
    } else if (option == L"--cwd") {
      run.currentDirectory = value;
    } else if (option == L"--timeout") {
      run.timeoutMs = static_cast<DWORD>(_wtoi(value.c_str()));
    } else if (option == L"--status-file") {
      statusFile = value;
    } else {
      fprintf(stderr, "korval-run: unknown option %ls\n", option.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: korval-run [--env N=V]... [--unset N]... [--cwd DIR] [--timeout MS] "
                    "[--status-file FILE] [--] PROGRAM [ARG]...\n");
    return 2;
  }
  std::vector<std::wstring> arguments(argv + i, argv + argc);
  run.application = arguments[0];
  run.commandLine = joinCommandLine(arguments);
  ProcessResult result = runProcess(run);
  if (!result.started) {
    fprintf(stderr, "korval-run: cannot start %ls (error %lu)\n", arguments[0].c_str(), result.startError);
    return 2;
  }
  fflush(stdout);
  fprintf(stderr, "korval-run: exit status %ld (0x%08lX)%s\n", static_cast<long>(result.exitCode), result.exitCode,
          result.timedOut ? ", terminated after the time-out" : "");
  if (!statusFile.empty()) {
    FILE* f = _wfopen(statusFile.c_str(), L"w");
    if (f != nullptr) {
      fprintf(f, "%lu\n", result.exitCode);
      fclose(f);
    }
  }
  return static_cast<int>(result.exitCode & 0xFF);
}
