// The child's command line: whatever the arguments, splitting the joined line by the Windows rules
// must give back every argument unit for unit, and a buffer of exactly the needed size must do.
//
// Input: arguments separated by zero units (see fuzz_input.h). The first one stands for the module
// path, which the launcher always puts in place of argument 0: a path holds no double quote, and a
// file's path does not end in a backslash, so those are taken out of it. (Argument 0 is read by its
// own rule, without escapes; a quoted one ending in backslashes would come back with them doubled.)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "child/command_line.h"
#include "../support/quoted_arguments.h"
#include "fuzz_input.h"
#include "windows_split.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "command_line_fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::u16string> arguments;
  size_t at = 0;
  do {
    arguments.push_back(fuzzText(data, size, &at));
  } while (at < size);

  std::u16string& modulePath = arguments[0];
  std::u16string cleaned;
  for (char16_t unit : modulePath) {
    if (unit != u'"') cleaned.push_back(unit);
  }
  while (!cleaned.empty() && cleaned.back() == u'\\') cleaned.pop_back();
  modulePath = cleaned;

  std::vector<const WideUnit*> pointers;
  size_t worstCase = 1;
  for (const std::u16string& argument : arguments) {
    pointers.push_back(argument.c_str());
    worstCase += 2 * argument.size() + 3;  // every unit escaped, two quotes, one blank
  }
  int count = static_cast<int>(pointers.size());

  std::vector<WideUnit> roomy(worstCase);
  buildChildCommandLine(count, pointers.data(), roomy.data(), roomy.size());
  std::u16string line(roomy.data());

  // A buffer of exactly the text and its terminator, on the heap, so that AddressSanitizer sees a
  // write of even one unit past it.
  std::unique_ptr<WideUnit[]> exact(new WideUnit[line.size() + 1]);
  buildChildCommandLine(count, pointers.data(), exact.get(), line.size() + 1);
  check(line == std::u16string(exact.get()), "an exact-size buffer gave a different text");

  std::vector<std::u16string> split = splitWindowsCommandLine(line.c_str());
  check(split == arguments, "splitting the command line does not give back the arguments");
  return 0;
}
