// A folder of a test's own in which launchers run: its temp\ is their %TEMP% (and %TMP%), work\ their
// current directory, exe\ holds the launchers written at test time. A snapshot of the whole folder
// before and after a run shows every file the run wrote, wherever in the folder it landed; a run that
// escapes its target directory by a "..\" or two lands in here too.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "process_runner.h"
#include "test_files.h"

class Sandbox {
 public:
  // Made under this process's own temporary directory, named after the test program and its id, so
  // that tests running side by side never share one.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::wstring& root() const { return root_; }
  std::wstring temp() const { return root_ + L"\\temp"; }
  std::wstring work() const { return root_ + L"\\work"; }
  std::wstring exe() const { return root_ + L"\\exe"; }

  // A run of commandLine with %TEMP% and the current directory in here.
  ProcessRun run(const std::wstring& application, const std::wstring& commandLine) const;

  // Every file and directory below root(), by path relative to it (directories end in '\'), with
  // each file's size.
  std::map<std::wstring, uint64_t> snapshot() const;

 private:
  std::wstring root_;
};

// Runs like runProcess, but inside a job object, with the output going to files in exe\, so that a
// run that does not end can be stopped with every process it started (a launcher's child holds the
// output pipes of runProcess and would keep it waiting). processesAtTimeout tells how many processes
// of the job were still alive when the time was up: a parent that waits for its child makes two.
ProcessResult runInJob(const Sandbox& sandbox, const ProcessRun& run, int* processesAtTimeout);

// The entries of after that are not in before, or whose size changed.
std::vector<std::wstring> newEntries(const std::map<std::wstring, uint64_t>& before,
                                     const std::map<std::wstring, uint64_t>& after);

// The value of a "key=value" line in a probe's report, or "" when there is none.
std::string reportValue(const std::string& out, const std::string& key);

// Splits a target directory's last component "onefile_{PID}_{TIME_US}_{RANDOM}"; false when the name
// does not have that form (the random name may itself hold '_').
struct TargetName {
  std::wstring pid, timeUs, random;
};
bool parseTargetName(const std::wstring& name, TargetName* parts);
