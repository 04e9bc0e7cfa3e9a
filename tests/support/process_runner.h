// Starting a Windows program from a test: given command line and environment, standard output and
// standard error captured apart, the full 32-bit exit status (Wine hands Linux only the low 8 bits).
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

struct ProcessRun {
  std::wstring application;  // empty: taken from the command line by the system
  std::wstring commandLine;  // the whole line, argument 0 included, quoted as the caller wants it
  // Changes to this process's environment for the run: a value sets, nullopt-like "unset" deletes.
  std::vector<std::pair<std::wstring, std::wstring>> setVariables;
  std::vector<std::wstring> unsetVariables;
  std::wstring currentDirectory;  // empty: this process's
  DWORD timeoutMs = 120000;       // then the program is terminated and timedOut is set
  bool captureOutput = true;      // false: the program writes to this process's own handles
  std::string input;              // written to the program's standard input, which is then closed
  // What the program's GetStartupInfoW shows besides the standard handles: startupFlags is or-ed into
  // STARTUPINFOW.dwFlags, the other fields are copied as they are (title: empty gives null).
  DWORD startupFlags = 0;
  WORD showWindow = 0;
  DWORD x = 0, y = 0, xSize = 0, ySize = 0, xCountChars = 0, yCountChars = 0, fillAttribute = 0;
  std::wstring title;
};

struct ProcessResult {
  DWORD exitCode = 0;
  std::string out;
  std::string err;
  bool started = false;
  DWORD startError = 0;
  bool timedOut = false;
  DWORD processId = 0;
};

ProcessResult runProcess(const ProcessRun& run);

// Starts a program as runProcess does (application, command line, environment changes, current
// directory, presentation) but returns at once, without capturing its output: for a test that needs
// the running process's handle. With standardInput (inheritable), the program reads from it; its
// output goes where this process's goes. process is null when the start failed (startError says why); otherwise
// the caller waits on it and closes it.
struct StartedProcess {
  HANDLE process = nullptr;
  DWORD processId = 0;
  DWORD startError = 0;
};
StartedProcess startProcess(const ProcessRun& run, HANDLE standardInput = nullptr);

// CreateProcessW with run's application, command line, environment changes and current directory, and
// the caller's inheritance, flags and startup information; a start that Wine now and then refuses with
// ERROR_INTERNAL_ERROR under load is tried again a few times. startError: 0 or the last error.
BOOL createProcessRetried(const ProcessRun& run, BOOL inheritHandles, DWORD flags, STARTUPINFOW* startup,
                          PROCESS_INFORMATION* process, DWORD* startError);

// This process's environment with run's changes applied, sorted as the system wants: the block that
// CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::wstring makeEnvironmentBlock(const ProcessRun& run);

// Quotes one argument for a command line by the Windows splitting rules.
std::wstring quoteArgument(const std::wstring& argument);

// Joins already-unquoted arguments into a command line.
std::wstring joinCommandLine(const std::vector<std::wstring>& arguments);

// UTF-8 <-> UTF-16.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// This test program's own path, and the path of a program beside it (all test programs and test
// launchers are built into one bin/ directory).
std::wstring ownProgramPath();
std::wstring programBeside(const std::wstring& name);
