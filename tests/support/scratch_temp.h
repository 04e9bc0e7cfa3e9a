// A temporary directory of a test's own for each launcher run, so that the target directory is the
// only thing a launcher puts there and "nothing left" is checkable; and running a launcher in it.
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"

// A fresh directory below the system's temporary directory, given to a launcher as its TMP and TEMP;
// removed with everything in it when the test is done.
class ScratchTemp {
 public:
  explicit ScratchTemp(const std::wstring& name);
  ~ScratchTemp();
  ScratchTemp(const ScratchTemp&) = delete;
  ScratchTemp& operator=(const ScratchTemp&) = delete;

  const std::wstring& path() const { return path_; }

  void applyTo(ProcessRun& run) const;

  // Names of what lies directly in the directory, directories without their trailing backslash.
  std::vector<std::wstring> entries() const;

  std::string listing() const;

  static void removeTree(const std::wstring& path);

 private:
  std::wstring path_;
};

// Runs a launcher (a program in bin/, or any path) with the arguments after argument 0, in scratch.
ProcessResult runLauncher(const std::wstring& launcher, const std::vector<std::wstring>& arguments,
                          const ScratchTemp& scratch, ProcessRun run = {});
