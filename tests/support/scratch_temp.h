// A directory of a test's own in which launchers run, so that whatever a run writes is seen and
// nothing stays behind, and running a launcher in it.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "process_runner.h"

// A fresh directory below the system's temporary directory, removed with everything in it when the
// test is done. Inside it:
//   path()  the runs' TMP and TEMP, so that a launcher's target directory is the only thing that
//           appears there and "nothing left" can be checked;
//   work()  a current directory for runs;
//   exe()   for programs and files that the test writes.
// root() holds all three. A run that escapes its target directory by a "..\" or two lands in root()
// too, where snapshot() shows it.
class ScratchTemp {
 public:
  // Named after the test program, its process id, a serial number and the label, so that tests
  // running side by side never share one and one left behind tells where it came from.
  // With a length, path() is padded to exactly that many units (when it is not longer already).
  explicit ScratchTemp(const std::wstring& label = L"", size_t length = 0);
  ~ScratchTemp();
  ScratchTemp(const ScratchTemp&) = delete;
  ScratchTemp& operator=(const ScratchTemp&) = delete;

  const std::wstring& root() const { return root_; }
  const std::wstring& path() const { return path_; }
  std::wstring work() const { return root_ + L"\\work"; }
  std::wstring exe() const { return root_ + L"\\exe"; }

  // Gives the run path() as its TMP and TEMP, and changes nothing else.
  void applyTo(ProcessRun& run) const;

  // A run of commandLine kept in here: TMP and TEMP as applyTo gives them, the current directory
  // work(), none of the run's variables (paths/run_variables.h) that the caller's environment may
  // hold (they would change the launcher's role or directory), and a limit of 60 s.
  ProcessRun run(const std::wstring& application, const std::wstring& commandLine) const;

  // Names of what lies directly in path(), directories without their trailing backslash.
  std::vector<std::wstring> entries() const;

  // entries() on one line, for a failure message.
  std::string listing() const;

  // Every file and directory below root(), by path relative to it (directories end in '\'), with
  // each file's size.
  std::map<std::wstring, uint64_t> snapshot() const;

  // Deletes a tree, read-only files included: the removal that the destructor uses.
  static void removeTree(const std::wstring& path);

 private:
  std::wstring root_;
  std::wstring path_;
};

// The entries of after that are not in before, or whose size changed.
std::vector<std::wstring> newEntries(const std::map<std::wstring, uint64_t>& before,
                                     const std::map<std::wstring, uint64_t>& after);

// Runs a launcher (a program in bin/, or any path) with the arguments after argument 0, with scratch
// as its TMP and TEMP. run.commandLine, when given, is used instead of the joined arguments.
ProcessResult runLauncher(const std::wstring& launcher, const std::vector<std::wstring>& arguments,
                          const ScratchTemp& scratch, ProcessRun run = {});
