// The child's command line against the real splitters: CommandLineToArgvW, and the C runtime's parser
// that builds a started program's __wargv. Every argument must come back unit for unit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "argument_cases.h"
#include "base/process_state.h"
#include "child/command_line.h"
#include "quoted_arguments.h"
#include "bootstrap/supervision.h"
#include "paths/executable_path.h"
#include "scenario.h"

namespace {

using Arguments = std::vector<std::wstring>;

std::wstring build(const Arguments& arguments) {
  std::vector<const wchar_t*> pointers;
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  static wchar_t line[commandLineCapacity];
  buildChildCommandLine(static_cast<int>(pointers.size()), pointers.data(), line, commandLineCapacity);
  return line;
}

Arguments splitWithShell(const std::wstring& line) {
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  Arguments arguments;
  if (split == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.emplace_back(split[i]);
  LocalFree(split);
  return arguments;
}

// Units as hexadecimal, so that lone surrogates and control units survive the trip through a pipe.
std::string hexUnits(const std::wstring& text) {
  std::string out;
  char unit[8];
  for (wchar_t c : text) {
    snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

std::wstring fromHexUnits(const std::string& hex) {
  std::wstring text;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
    text.push_back(static_cast<wchar_t>(strtoul(hex.substr(i, 4).c_str(), nullptr, 16)));
  }
  return text;
}

// Long texts are shown by their length and both ends.
std::string shown(const std::wstring& text) {
  if (text.size() <= 40) return "[" + hexUnits(text) + "]";
  return "[" + std::to_string(text.size()) + " units: " + hexUnits(text.substr(0, 16)) + "..." +
         hexUnits(text.substr(text.size() - 16)) + "]";
}

// Batches of generated arguments behind an argument 0, each batch well inside the length limit.
std::vector<Arguments> generateBatches(unsigned seed, ArgumentCarrier carrier, const std::wstring& argument0,
                                      int batches, int perBatch) {
  ArgumentGenerator generator(seed, carrier);
  std::vector<Arguments> all;
  for (int b = 0; b < batches; ++b) {
    Arguments arguments{argument0};
    for (int i = 0; i < perBatch; ++i) arguments.push_back(generator.argument(14));
    all.push_back(arguments);
  }
  return all;
}

void expectSameArguments(const Arguments& given, const Arguments& got, const std::wstring& line) {
  ASSERT_EQ(got.size(), given.size()) << "line " << shown(line);
  for (size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(got[i], given[i]) << "argument " << i << " " << shown(given[i]) << " came back as " << shown(got[i])
                                << " from line " << shown(line);
  }
}

}  // namespace

TEST(ChildCommandLineSplit, ShellSplitterGivesEveryGeneratedArgumentBack) {
  // Argument 0 follows its own rule (no escapes); a module path with blanks exercises it.
  for (const Arguments& arguments :
       generateBatches(20240607, ArgumentCarrier::splitter, L"C:\\Program Files\\Tools\\run.exe", 100, 60)) {
    std::wstring line = build(arguments);
    expectSameArguments(arguments, splitWithShell(line), line);
    if (HasFatalFailure()) return;
  }
}

// Prints the C runtime's wide arguments, one per line, in hexadecimal units.
SCENARIO(printArguments) {
  printf("%d\n", __argc);
  for (int i = 0; i < __argc; ++i) printf("%s\n", hexUnits(__wargv[i]).c_str());
  return 0;
}

namespace {
Arguments argumentsSeenByRuntime(const std::wstring& line, DWORD* exitCode) {
  ProcessRun run;
  run.application = ownProgramPath();
  run.commandLine = line;
  run.setVariables.emplace_back(L"KORVAL_TEST_SCENARIO", L"printArguments");
  ProcessResult r = runProcess(run);
  *exitCode = r.started ? r.exitCode : 0xFFFFFFFF;
  Arguments arguments;
  size_t at = r.out.find('\n');
  if (at == std::string::npos) return arguments;
  int count = atoi(r.out.substr(0, at).c_str());
  for (int i = 0; i < count; ++i) {
    size_t end = r.out.find('\n', at + 1);
    if (end == std::string::npos) break;
    std::string hex = r.out.substr(at + 1, end - at - 1);
    if (!hex.empty() && hex.back() == '\r') hex.pop_back();
    arguments.push_back(fromHexUnits(hex));
    at = end;
  }
  return arguments;
}
}  // namespace

// The two splitters read a doubled quote inside a quoted section differently; the builder never writes
// one (a quote inside quotes is always escaped, an empty argument is a section of its own).
TEST(ChildCommandLineSplit, RuntimeParserGivesEveryGeneratedArgumentBack) {
  // No wildcards: the runtime may expand them, which is not the quoting's business.
  for (const Arguments& arguments : generateBatches(7, ArgumentCarrier::runtime, ownProgramPath(), 12, 200)) {
    std::wstring line = build(arguments);
    DWORD exitCode = 0;
    Arguments seen = argumentsSeenByRuntime(line, &exitCode);
    ASSERT_EQ(exitCode, 0u);
    expectSameArguments(arguments, seen, line);
    if (HasFatalFailure()) return;
  }
}

// Every hand-picked case of the shared list that a runtime takes unexpanded, behind argument 0.
TEST(ChildCommandLineSplit, BothSplittersAgreeOnTheHandPickedCases) {
  Arguments arguments{ownProgramPath()};
  for (const std::wstring& argument : caseArguments(ArgumentCarrier::runtime)) arguments.push_back(argument);
  std::wstring line = build(arguments);
  expectSameArguments(arguments, splitWithShell(line), line);
  DWORD exitCode = 0;
  expectSameArguments(arguments, argumentsSeenByRuntime(line, &exitCode), line);
}

// The full-length line: built, and accepted by a real process start with every argument intact. (Wine
// cuts a longer line to this length without a word; Windows refuses it.)
TEST(ChildCommandLineSplit, LineOfTheLongestLengthIsBuiltAndStartsAProcess) {
  std::wstring argument0 = ownProgramPath();
  Arguments arguments{argument0};
  size_t length = argument0.size();
  // Quoted arguments of 100 units: 98 with a blank inside, plus the two quotes and the separating blank.
  while (length + 1 + 100 <= 32766 - 200) {
    arguments.push_back(std::wstring(49, L'x') + L" " + std::wstring(48, L'y'));
    length += 101;
  }
  arguments.push_back(std::wstring(32766 - length - 1, L'z'));
  std::wstring line = build(arguments);
  ASSERT_EQ(line.size(), 32766u);
  expectSameArguments(arguments, splitWithShell(line), line);

  DWORD exitCode = 0;
  Arguments seen = argumentsSeenByRuntime(line, &exitCode);
  ASSERT_EQ(exitCode, 0u);
  expectSameArguments(arguments, seen, line);
}

SCENARIO(buildOneUnitTooLong) {
  std::wstring filler(32766 - 4 + 1, L'x');
  build({L"run", filler});
  return 0;  // not reached: the builder aborts
}

TEST(ChildCommandLineSplit, OneUnitTooLongAborts) {
  ProcessResult r = runScenario("buildOneUnitTooLong");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, abortExitStatus);
  EXPECT_EQ(r.out, "");
}

// The parent's own path into the child's line: element 0 always becomes the module path.
TEST(ChildCommandLineFromSplit, ElementZeroBecomesTheModulePath) {
  std::wstring module = ownModulePath();
  EXPECT_EQ(module, ownProgramPath());

  buildChildCommandLineFromOwnLine(L"short \"\" \"x y\"");
  expectSameArguments({module, L"", L"x y"}, splitWithShell(childCommandLine), childCommandLine);
  buildChildCommandLineFromOwnLine(L"\"C:\\some where\\app.exe\" a\\\"b \"c d\"");
  expectSameArguments({module, L"a\"b", L"c d"}, splitWithShell(childCommandLine), childCommandLine);
}

TEST(ChildCommandLineFromSplit, AnEmptyLineGivesTheModulePathAlone) {
  for (const wchar_t* line : {static_cast<const wchar_t*>(nullptr), L"", L"app.exe"}) {
    buildChildCommandLineFromOwnLine(line);
    EXPECT_EQ(std::wstring(childCommandLine), quoteArgument(ownModulePath()));
    expectSameArguments({ownModulePath()}, splitWithShell(childCommandLine), childCommandLine);
  }
}

