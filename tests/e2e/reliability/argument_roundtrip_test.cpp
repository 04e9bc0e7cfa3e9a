// Argument vectors round-tripped at scale: quoted by the launcher's buildChildCommandLine, split again
// by the system's CommandLineToArgvW and by the host splitter that the command-line fuzzer relies on
// (tests/fuzz/windows_split.h, compiled here for Windows), and, for a share of them, carried through a
// real launcher to the packed application's run_code.
//
// The host splitter is also checked against the system's on raw random lines, not only on lines the
// quoting made: the fuzzer's verdicts are only as good as its splitter.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "argument_cases.h"
#include "child/command_line.h"
#include "quoted_arguments.h"
#include "probe_report.h"
#include "process_runner.h"
#include "reliability_support.h"
#include "windows_split.h"

namespace {

bool longRun() {
  wchar_t value[8];
  DWORD n = GetEnvironmentVariableW(L"KORVAL_LONG_TESTS", value, 8);
  return n == 1 && value[0] == L'1';
}

std::vector<std::wstring> systemSplit(const std::wstring& line) {
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments(split, split + count);
  LocalFree(split);
  return arguments;
}

std::wstring buildLine(const std::vector<std::wstring>& arguments) {
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
  static wchar_t line[commandLineCapacity];
  buildChildCommandLine(static_cast<int>(pointers.size()), pointers.data(), line, commandLineCapacity);
  return line;
}

std::string printable(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    char unit[12];
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(c));
      out += unit;
    }
  }
  return out;
}

}  // namespace

TEST(ArgumentRoundTrip, QuotedVectorsSplitBackByTheSystemAndTheHostSplitter) {
  // Argument 0 is the module path, which holds no double quote and does not end in a backslash.
  const std::wstring modulePaths[] = {L"C:\\Tools\\run.exe", L"C:\\Program Files\\My Tools\\run.exe",
                                      L"Z:\\tmp\\a\tb\\x.exe"};
  ArgumentGenerator generator(1, ArgumentCarrier::splitter);
  int vectors = longRun() ? 200000 : 20000;
  int failures = 0;
  for (int i = 0; i < vectors && failures < 10; ++i) {
    std::vector<std::wstring> arguments = generator.vector(6, 12, modulePaths[i % 3]);
    std::wstring line = buildLine(arguments);
    std::vector<std::wstring> bySystem = systemSplit(line);
    std::vector<std::wstring> byHost = splitWindowsCommandLine(line.c_str());
    if (bySystem != arguments || byHost != arguments) {
      ++failures;
      ADD_FAILURE() << "line " << printable(line) << ": the system gives " << bySystem.size() << ", the host splitter "
                    << byHost.size() << " of " << arguments.size() << " arguments back";
    }
  }
}

TEST(ArgumentRoundTrip, HostSplitterAgreesWithTheSystemOnRawLines) {
  ArgumentGenerator generator(2, ArgumentCarrier::splitter);
  int lines = longRun() ? 200000 : 20000;
  int failures = 0;
  for (int i = 0; i < lines && failures < 10; ++i) {
    std::wstring line = generator.line(24);
    std::vector<std::wstring> bySystem = systemSplit(line);
    std::vector<std::wstring> byHost = splitWindowsCommandLine(line.c_str());
    if (bySystem != byHost) {
      ++failures;
      std::string detail;
      for (auto& a : bySystem) detail += " <" + printable(a) + ">";
      detail += " | host:";
      for (auto& a : byHost) detail += " <" + printable(a) + ">";
      ADD_FAILURE() << "line " << printable(line) << ":" << detail;
    }
  }
}

// Through a real launcher: the parent splits its own command line, quotes it for the child, whose C
// runtime splits it again for run_code. Wildcards are left out: the child's runtime expands them, as
// designed, and Wine does so even inside quotes.
TEST(ArgumentRoundTrip, VectorsReachTheApplicationThroughALauncher) {
  ScratchTemp scratch;
  std::wstring launcher = programBeside(L"probe_launcher.exe");
  ArgumentGenerator generator(3, ArgumentCarrier::utf8);
  int runs = longRun() ? 300 : 25;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::wstring> arguments = generator.vector(8, 16, launcher);
    ProcessResult r = runProcess(scratch.run(launcher, joinCommandLine(arguments)));
    ASSERT_TRUE(r.started) << r.startError;
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    std::string expected = "argc=" + std::to_string(arguments.size()) + "\r\n";
    size_t at = r.out.find(expected);
    ASSERT_NE(at, std::string::npos) << r.out;
    for (size_t k = 1; k < arguments.size(); ++k) {
      std::string line = argumentLine(k, arguments[k]);
      size_t found = r.out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "argument " << k << " <" << printable(arguments[k]) << "> in\n" << r.out;
      at = found + line.size();
    }
  }
}
