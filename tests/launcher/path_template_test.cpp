// Path template expansion: every variable, the run values cached in the environment, and the rules
// that make an expansion fail (false) or end the process (abort).
#include <gtest/gtest.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "base/process_state.h"
#include "bootstrap/run_sequence.h"
#include "paths/environment.h"
#include "paths/path_template.h"
#include "scenario.h"

namespace {

constexpr size_t wholeCapacity = 4096;

// Sets (or, for a null value, deletes) variables of this process for one test and puts the old
// values back afterwards, so that the tests leave the environment as they found it.
class ScopedVariables {
 public:
  ScopedVariables(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> changes) {
    for (const auto& [name, value] : changes) {
      wchar_t old[32768];
      SetLastError(ERROR_SUCCESS);
      DWORD length = GetEnvironmentVariableW(name, old, 32768);
      bool wasSet = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
      saved_.push_back({name, wasSet ? std::wstring(old, length) : std::wstring(), wasSet});
      SetEnvironmentVariableW(name, value);
    }
  }
  ~ScopedVariables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      SetEnvironmentVariableW(it->name.c_str(), it->wasSet ? it->value.c_str() : nullptr);
    }
  }

 private:
  struct Saved {
    std::wstring name;
    std::wstring value;
    bool wasSet;
  };
  std::vector<Saved> saved_;
};

struct Expansion {
  bool ok;
  std::wstring text;
};

Expansion expand(const std::wstring& templateText, size_t capacity = wholeCapacity) {
  std::vector<wchar_t> output(capacity + 1, L'#');  // one unit beyond the capacity, to catch a write past it
  bool ok = expandPathTemplate(output.data(), templateText.c_str(), capacity);
  EXPECT_EQ(output[capacity], L'#') << "wrote past the capacity for '" << narrow(templateText) << "'";
  return {ok, output.data()};
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return length == 0 || length >= 32768 ? L"<absent>" : std::wstring(value, length);
}

bool isUrlSafeBase64(const std::wstring& text) {
  for (wchar_t c : text) {
    bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    if (!letter && !(c >= L'0' && c <= L'9') && c != L'-' && c != L'_') return false;
  }
  return true;
}

bool allDigits(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return !text.empty();
}

std::wstring folder(int csidl) {
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return L"<none>";
  std::wstring text = path;
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

const wchar_t* const exampleTemp = L"C:\\Users\\u\\AppData\\Local\\Temp";

}  // namespace

// API oddity: GetTempPathW takes TMP (then TEMP) from the environment, makes it a full path and adds
// the backslash, so a test can choose the temporary directory through those two variables.
TEST(PathTemplate, ExpandsTheTableOfCases) {
  ScopedVariables variables{{L"TMP", exampleTemp},
                            {L"TEMP", exampleTemp},
                            {L"KORVAL_ONEFILE_PARENT", L"4242"},
                            {L"KORVAL_ONEFILE_TIME_US", L"000123"},
                            {L"KORVAL_ONEFILE_RANDOM", L"IQHFT9HQGrI"},
                            {L"KORVAL_ONEFILE_START", L"133000000000000000"}};
  std::wstring longName(1023, L'N');
  struct Case {
    std::wstring templateText;
    bool ok;
    std::wstring text;  // also what stands in the output after a false result
    size_t capacity = wholeCapacity;
  } cases[] = {
      {PER_RUN_TARGET_TEMPLATE, true, L"C:\\Users\\u\\AppData\\Local\\Temp\\onefile_4242_000123_IQHFT9HQGrI"},
      {L"{temp}|{Temp}|{pRoDuCt}", true,
       std::wstring(exampleTemp) + L"|" + exampleTemp + L"|korval-onefile"},
      {L"{pid}-{Random}-{time_us}-{TIME}", true, L"4242-IQHFT9HQGrI-000123-133000000000000000"},
      {L"{PRODUCT} {VERSION} {FILE_VERSION} {PRODUCT_VERSION}", true, L"korval-onefile 0.1.0.0 0.1.0.0 0.1.0.0"},
      {L"", true, L""},
      {L"C:\\plain path\\file.txt", true, L"C:\\plain path\\file.txt"},
      // A reference left open at the end is dropped; a "{" inside one starts it afresh.
      {L"abc{TEMP", true, L"abc"},
      {L"{X{PID}", true, L"4242"},
      {L"a{NOPE}b", false, L"a"},
      {L"a{}b", false, L"a"},
      {L"a{PID }b", false, L"a"},
      // No escape exists, so a lone "}" can only be a mistake.
      {L"a}b", false, L"a"},
      // The name buffer holds 1023 units: a longer name fails even when the reference is never closed.
      {L"x{" + longName, true, L"x"},
      {L"x{" + longName + L"N", false, L"x"},
      {L"{" + longName + L"N{PID}", false, L""},
      {L"{" + longName + L"}", false, L""},
      // Only folder values lose their trailing backslashes.
      {L"{TEMP}\\x", true, std::wstring(exampleTemp) + L"\\x"},
      {L"{PRODUCT}\\", true, L"korval-onefile\\"},
      // A {TEMP} that finds too little room comes out empty and takes the backslash before it along.
      {L"X\\{TEMP}", true, L"X", 4},
      {L"X\\\\{TEMP}", true, L"X", 5},
      {L"\\{TEMP}", true, L"", 3},
      {L"{TEMP}y", true, L"y", 2},
      {L"X\\{TEMP}yz", true, L"Xyz", 5},
  };
  for (const Case& c : cases) {
    Expansion e = expand(c.templateText, c.capacity);
    EXPECT_EQ(e.ok, c.ok) << "template '" << narrow(c.templateText) << "'";
    EXPECT_EQ(e.text, c.text) << "template '" << narrow(c.templateText) << "'";
  }
}

TEST(PathTemplate, RootTemporaryDirectoryGivesTheBareDrive) {
  ScopedVariables variables{{L"TMP", L"C:\\"}, {L"TEMP", L"C:\\"}};
  EXPECT_EQ(expand(L"{TEMP}").text, L"C:");
  EXPECT_EQ(expand(L"{TEMP}\\x").text, L"C:\\x");
}

TEST(PathTemplate, TargetDirectoryIsTheExpansionMadeAbsolute) {
  ScopedVariables variables{{L"TMP", exampleTemp},
                            {L"TEMP", exampleTemp},
                            {L"KORVAL_ONEFILE_PARENT", L"4242"},
                            {L"KORVAL_ONEFILE_TIME_US", L"000123"},
                            {L"KORVAL_ONEFILE_RANDOM", L"IQHFT9HQGrI"}};
  static wchar_t targetDirectory[pathCapacity];
  computeTargetDirectory(targetDirectory);
  EXPECT_STREQ(targetDirectory, L"C:\\Users\\u\\AppData\\Local\\Temp\\onefile_4242_000123_IQHFT9HQGrI");
}

TEST(PathTemplate, PidComesFromTheParentVariableElseFromThisProcess) {
  std::wstring own = std::to_wstring(GetCurrentProcessId());
  {
    ScopedVariables variables{{L"KORVAL_ONEFILE_PARENT", L"4242"}};
    EXPECT_EQ(expand(L"{PID}").text, L"4242");
  }
  {
    ScopedVariables variables{{L"KORVAL_ONEFILE_PARENT", nullptr}};
    EXPECT_EQ(expand(L"{PID}").text, own);
    EXPECT_EQ(variable(L"KORVAL_ONEFILE_PARENT"), L"<absent>");  // used, never stored
  }
  {
    ScopedVariables variables{{L"KORVAL_ONEFILE_PARENT", L""}};
    EXPECT_EQ(expand(L"{PID}").text, own);
  }
}

TEST(PathTemplate, NewRandomNameIsStoredAndReused) {
  ScopedVariables variables{{L"KORVAL_ONEFILE_RANDOM", nullptr}};
  Expansion first = expand(L"{RANDOM}");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.text.size(), 11u) << narrow(first.text);
  EXPECT_TRUE(isUrlSafeBase64(first.text)) << narrow(first.text);
  EXPECT_EQ(variable(L"KORVAL_ONEFILE_RANDOM"), first.text);
  EXPECT_EQ(expand(L"{RANDOM}").text, first.text);
}

TEST(PathTemplate, PresetRandomTextOfAnyShapeIsUsedVerbatim) {
  std::wstring presets[] = {L"x y", L"a", std::wstring(300, L'\u00e9'), L"{TEMP}"};
  for (const std::wstring& preset : presets) {
    ScopedVariables variables{{L"KORVAL_ONEFILE_RANDOM", preset.c_str()}};
    EXPECT_EQ(expand(L"<{RANDOM}>").text, L"<" + preset + L">");
  }
}

TEST(PathTemplate, NewTimesAreStoredAndReused) {
  ScopedVariables variables{{L"KORVAL_ONEFILE_TIME_US", nullptr}, {L"KORVAL_ONEFILE_START", nullptr}};
  Expansion micros = expand(L"{TIME_US}");
  EXPECT_EQ(micros.text.size(), 6u) << narrow(micros.text);
  EXPECT_TRUE(allDigits(micros.text)) << narrow(micros.text);
  EXPECT_EQ(variable(L"KORVAL_ONEFILE_TIME_US"), micros.text);

  Expansion time = expand(L"{TIME}");
  // 100-nanosecond intervals since 1601 take 18 digits from 1633 until the year 4770.
  EXPECT_EQ(time.text.size(), 18u) << narrow(time.text);
  EXPECT_TRUE(allDigits(time.text)) << narrow(time.text);
  EXPECT_EQ(variable(L"KORVAL_ONEFILE_START"), time.text);

  Sleep(20);  // the clock moves on; the cached texts do not
  EXPECT_EQ(expand(L"{TIME_US}|{TIME}").text, micros.text + L"|" + time.text);
}

TEST(PathTemplate, PresetTimesAreUsedVerbatim) {
  ScopedVariables variables{{L"KORVAL_ONEFILE_TIME_US", L"42"}, {L"KORVAL_ONEFILE_START", L"later"}};
  EXPECT_EQ(expand(L"{TIME_US}_{TIME}").text, L"42_later");
}

// The local application data and the profile folder come from where the system keeps them, without
// the shell library; both are the shell's own answers, and are stored for a child, which then asks no
// one.
TEST(PathTemplate, UserFoldersComeWithoutTrailingBackslash) {
  ScopedVariables variables{{L"KORVAL_ONEFILE_HOME", nullptr}, {L"KORVAL_ONEFILE_CACHE_DIR", nullptr}};
  std::wstring home = folder(CSIDL_PROFILE);
  std::wstring cache = folder(CSIDL_LOCAL_APPDATA);
  ASSERT_NE(home, L"<none>");
  ASSERT_NE(cache, L"<none>");
  EXPECT_EQ(expand(L"{HOME}").text, home);
  EXPECT_EQ(expand(L"{home}\\x").text, home + L"\\x");
  EXPECT_EQ(expand(L"{CACHE_DIR}\\x").text, cache + L"\\x");
  EXPECT_NE(variable(L"KORVAL_ONEFILE_CACHE_DIR"), L"<absent>");
  // A stored folder is taken as it stands, as a child takes its parent's.
  ScopedVariables stored{{L"KORVAL_ONEFILE_CACHE_DIR", L"D:\\Stored\\"}};
  EXPECT_EQ(expand(L"{CACHE_DIR}\\x").text, L"D:\\Stored\\x");
}

// API oddity: the system's temporary directory ends in a backslash that the expansion then removes,
// so a {TEMP} at the end needs one unit more than its expanded text; with less it comes out empty.
TEST(PathTemplate, TemporaryDirectoryWithoutRoomComesOutEmpty) {
  ScopedVariables variables{{L"TMP", L"C:\\T"}, {L"TEMP", L"C:\\T"}};
  Expansion roomy = expand(L"x{TEMP}", 7);
  EXPECT_TRUE(roomy.ok);
  EXPECT_EQ(roomy.text, L"xC:\\T");
  Expansion tight = expand(L"x{TEMP}", 6);
  EXPECT_TRUE(tight.ok);
  EXPECT_EQ(tight.text, L"x");
}

// ---- Cases that need a process of their own: what argument 0 was, and the ends through abort. ----

namespace {
// Prints the expansion as "ok|text" in UTF-8.
void printExpansion(const Expansion& e) {
  std::string text = narrow(e.text);
  printf("%d|%s", e.ok ? 1 : 0, text.c_str());
}
}  // namespace

// Argument 1: the template.
SCENARIO(expandTemplate) {
  printExpansion(expand(__wargv[1]));
  return 0;
}

// Argument 1: the template; argument 2: "fit" for a capacity of exactly the expanded length plus
// one, "short" for one unit less. Prints the whole expansion, then a tab, then the one at the edge
// (if the process lives on). The expanded length is measured here, as {PID} and the new run values
// differ from process to process; run values that were absent are made absent again, so that the
// expansion at the edge computes new ones (of the same length) too.
SCENARIO(expandAtEdge) {
  const char* runValues[] = {"KORVAL_ONEFILE_RANDOM", "KORVAL_ONEFILE_TIME_US", "KORVAL_ONEFILE_START"};
  bool absent[3];
  for (int i = 0; i < 3; ++i) {
    wchar_t* value = readEnvironmentVariable(runValues[i]);
    absent[i] = value == nullptr;
    free(value);
  }
  Expansion whole = expand(__wargv[1]);
  printExpansion(whole);
  printf("\t");
  fflush(stdout);
  size_t length = whole.text.size();
  for (int i = 0; i < 3; ++i) {
    if (absent[i]) writeEnvironmentVariable(runValues[i], nullptr);
  }
  bool fit = wcscmp(__wargv[2], L"fit") == 0;
  printExpansion(expand(__wargv[1], fit ? length + 1 : length));
  return 0;
}

TEST(PathTemplate, ProgramFamilyFollowsArgumentZero) {
  struct Case {
    const wchar_t* argument0;
    const wchar_t* templateText;
    const char* expected;
  } cases[] = {
      {L"..\\rel\\Tool", L"{PROGRAM}", "..\\rel\\Tool"},
      {L"C:\\Apps\\Tool.EXE", L"{PROGRAM_BASE}", "C:\\Apps\\Tool"},
      {L"a.exe", L"{PROGRAM_BASE}", "a"},
      {L".EXE", L"{PROGRAM_BASE}", ""},
      {L"tool", L"{PROGRAM_BASE}", "tool"},
      {L"exe", L"{PROGRAM_BASE}", "exe"},
      {L"a.exe.exe", L"{program_base}", "a.exe"},
      {L"C:\\Apps\\tool.exe", L"{PROGRAM_DIR}", "C:\\Apps"},
      {L"C:\\tool.exe", L"{PROGRAM_DIR}", "C:"},
      {L"\\tool.exe", L"{PROGRAM_DIR}", ""},
      {L"tool.exe", L"{PROGRAM_DIR}", "tool.exe"},
      // Each value lands at the end of what was already expanded.
      {L"C:\\Apps\\tool.exe", L"[{PROGRAM_DIR}]{PROGRAM_BASE}|{PROGRAM}",
       "[C:\\Apps]C:\\Apps\\tool|C:\\Apps\\tool.exe"},
  };
  for (const Case& c : cases) {
    ProcessResult r = runScenarioAs("expandTemplate", c.argument0, {c.templateText});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, std::string("1|") + c.expected) << narrow(c.argument0) << " " << narrow(c.templateText);
  }
}

// A given program path stands in for argument 0, whatever this process was started by.
TEST(PathTemplate, ProgramFamilyFollowsAGivenProgramPath) {
  wchar_t output[256];
  ASSERT_TRUE(expandPathTemplate(output, L"{PROGRAM_DIR}\\cache|{PROGRAM_BASE}|{PROGRAM}", 256, L"C:\\Apps\\tool.exe"));
  EXPECT_STREQ(output, L"C:\\Apps\\cache|C:\\Apps\\tool|C:\\Apps\\tool.exe");
  ASSERT_TRUE(expandPathTemplate(output, L"{PROGRAM}", 256, nullptr));
  EXPECT_STREQ(output, __wargv[0]);
}

TEST(PathTemplate, CapacityOfExactlyTheTextFitsAndOneLessFailsOrAborts) {
  enum Short { returnsFalse, aborts };
  struct Case {
    const wchar_t* templateText;
    std::vector<std::pair<std::wstring, std::wstring>> set;
    Short whenShort;
  } cases[] = {
      {L"abc", {}, returnsFalse},
      {L"{PRODUCT}x", {}, returnsFalse},
      {L"{TEMP}\\x", {}, returnsFalse},
      {L"x{PRODUCT}", {}, aborts},
      {L"x{VERSION}", {}, aborts},
      {L"x{PID}", {{L"KORVAL_ONEFILE_PARENT", L"4242"}}, aborts},
      {L"x{PID}", {{L"KORVAL_ONEFILE_PARENT", L""}}, aborts},  // this process's own id
      {L"x{RANDOM}", {{L"KORVAL_ONEFILE_RANDOM", L""}}, aborts},
      {L"x{RANDOM}", {{L"KORVAL_ONEFILE_RANDOM", L"preset"}}, aborts},
      {L"x{TIME_US}", {{L"KORVAL_ONEFILE_TIME_US", L""}}, aborts},
      {L"x{TIME}", {{L"KORVAL_ONEFILE_START", L""}}, aborts},
      {L"x{PROGRAM}", {}, aborts},
      {L"x{PROGRAM_BASE}", {}, aborts},  // the ".exe" it leaves out needs no room
      {L"x{PROGRAM_DIR}", {}, aborts},
      {L"x{HOME}", {}, aborts},
      {L"x{CACHE_DIR}", {}, aborts},
  };
  for (const Case& c : cases) {
    ProcessRun run;
    run.setVariables = c.set;
    std::string label = narrow(c.templateText) + (c.set.empty() ? "" : " with " + narrow(c.set[0].first) +
                                                                           "='" + narrow(c.set[0].second) + "'");
    // New run values differ between the whole expansion and the one at the edge, but not in length.
    bool newValues = !c.set.empty() && c.set[0].second.empty();
    ProcessResult fit = runScenario("expandAtEdge", {c.templateText, L"fit"}, run);
    EXPECT_EQ(fit.exitCode, 0u) << label;
    size_t tab = fit.out.find('\t');
    ASSERT_NE(tab, std::string::npos) << label;
    std::string whole = fit.out.substr(0, tab);
    std::string edge = fit.out.substr(tab + 1);
    ASSERT_EQ(whole.substr(0, 2), "1|") << label;
    EXPECT_EQ(edge.substr(0, 2), "1|") << label;
    EXPECT_EQ(edge.size(), whole.size()) << label;
    if (!newValues) {
      EXPECT_EQ(edge, whole) << label;
    }

    ProcessResult shortOne = runScenario("expandAtEdge", {c.templateText, L"short"}, run);
    tab = shortOne.out.find('\t');
    ASSERT_NE(tab, std::string::npos) << label;
    std::string text = shortOne.out.substr(2, tab - 2);  // this process's own values
    switch (c.whenShort) {
      case returnsFalse:
        EXPECT_EQ(shortOne.exitCode, 0u) << label;
        EXPECT_EQ(shortOne.out.substr(tab + 1), "0|" + text.substr(0, text.size() - 1)) << label;
        break;
      case aborts:
        EXPECT_EQ(shortOne.exitCode, abortExitStatus) << label;
        EXPECT_EQ(shortOne.out.substr(tab + 1), "") << label;
        break;
    }
  }
}

TEST(PathTemplate, ParentVariableWithAnythingButDigitsAbortsPid) {
  const wchar_t* values[] = {L"12a", L" 12", L"+12", L"-12", L"1 2"};
  for (const wchar_t* value : values) {
    ProcessRun run;
    run.setVariables = {{L"KORVAL_ONEFILE_PARENT", value}};
    ProcessResult r = runScenario("expandTemplate", {L"x{PID}"}, run);
    EXPECT_EQ(r.exitCode, abortExitStatus) << "'" << narrow(value) << "'";
    EXPECT_EQ(r.out, "") << "'" << narrow(value) << "'";
  }
  // The other variables do not care about the parent variable.
  ProcessRun run;
  run.setVariables = {{L"KORVAL_ONEFILE_PARENT", L"12a"}};
  EXPECT_EQ(runScenario("expandTemplate", {L"{PRODUCT}"}, run).out, "1|korval-onefile");
}

TEST(PathTemplate, ProcessThatInheritsTheCacheExpandsTheSameText) {
  ScopedVariables variables{{L"KORVAL_ONEFILE_PARENT", nullptr},
                            {L"KORVAL_ONEFILE_TIME_US", nullptr},
                            {L"KORVAL_ONEFILE_RANDOM", nullptr},
                            {L"KORVAL_ONEFILE_START", nullptr}};
  Expansion here = expand(L"{PID}_{TIME_US}_{RANDOM}_{TIME}");
  ASSERT_TRUE(here.ok);
  // The child's own id would differ: {PID} is the same only because the parent variable is set.
  SetEnvironmentVariableW(L"KORVAL_ONEFILE_PARENT", std::to_wstring(GetCurrentProcessId()).c_str());
  ProcessResult r = runScenario("expandTemplate", {L"{PID}_{TIME_US}_{RANDOM}_{TIME}"});
  EXPECT_EQ(r.out, "1|" + narrow(here.text));
}
