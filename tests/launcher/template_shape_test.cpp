// The shape of a per-run template's last level: which templates have a folder of their own to sweep,
// and which names in it could be their runs' directories. A table each.
#include <gtest/gtest.h>

#include <stddef.h>

#include <string>

#include "paths/path_template.h"
#include "paths/template_shape.h"

namespace {

TEST(TemplateShape, PerRunTemplatesWhoseFolderIsFixed) {
  struct Case {
    const wchar_t* templateText;
    bool fixed;
    size_t folderLength;  // when fixed
  } cases[] = {
      {PER_RUN_TARGET_TEMPLATE, true, 6},
      {L"{TEMP}\\fixed_{PID}", true, 6},
      {L"{cache_dir}\\Acme\\run-{random}", true, 16},
      {L"{TEMP}/app_{TIME}", true, 6},                     // '/' stands for '\'
      {L"{TEMP}\\{PRODUCT}-{VERSION}-{TIME_US}", true, 6},  // fixed values in the level
      {L"{CACHE_DIR}\\Acme\\{PRODUCT}", false, 0},         // persistent: nothing run-unique
      {L"{TEMP}\\run_{PID}\\app", false, 0},               // the folder part changes from run to run
      {L"{TEMP}\\{PID}\\{RANDOM}", false, 0},
      {L"{TEMP}\\{PROGRAM_BASE}_{PID}", false, 0},        // a path inside the level
      {L"{TEMP}_{PID}", false, 0},                         // no level of its own
      {L"", false, 0},
  };
  for (const Case& c : cases) {
    size_t folderLength = 0;
    EXPECT_EQ(splitPerRunTemplate(c.templateText, &folderLength), c.fixed) << testing::PrintToString(std::wstring(c.templateText));
    if (c.fixed) {
      EXPECT_EQ(folderLength, c.folderLength) << testing::PrintToString(std::wstring(c.templateText));
    }
  }
}

TEST(TemplateShape, NamesThatFitALevel) {
  struct Case {
    const wchar_t* name;
    const wchar_t* level;
    bool fits;
  } cases[] = {
      {L"onefile_1234_000567_AbC-_9xyzQ0", L"onefile_{PID}_{TIME_US}_{RANDOM}", true},
      {L"ONEFILE_1_0_AAAAAAAAAAA", L"onefile_{PID}_{TIME_US}_{RANDOM}", true},      // any case
      {L"onefile_1234_000567_AbC-_9xyzQ", L"onefile_{PID}_{TIME_US}_{RANDOM}", false},  // 10 characters
      {L"onefile_1234_000567_AbC-_9xyzQ01", L"onefile_{PID}_{TIME_US}_{RANDOM}", false},
      {L"onefile_12a4_000567_AbC-_9xyzQ0", L"onefile_{PID}_{TIME_US}_{RANDOM}", false},
      {L"onefile__000567_AbC-_9xyzQ0", L"onefile_{PID}_{TIME_US}_{RANDOM}", false},    // no digits
      {L"onefile_1234_000567_AbC.._xyzQ0", L"onefile_{PID}_{TIME_US}_{RANDOM}", false},
      {L"onefile_1234_000567_AbC-_9xyzQ0.old", L"onefile_{PID}_{TIME_US}_{RANDOM}", false},
      {L"fixed_4242", L"fixed_{PID}", true},
      {L"fixed_", L"fixed_{PID}", false},
      {L"onefile_4242_000001_AAAAAAAAAAA", L"fixed_{PID}", false},
      {L"My App-1.2-000042", L"{PRODUCT}-{VERSION}-{TIME_US}", true},             // any text for fixed values
      {L"-000042", L"{PRODUCT}-{TIME_US}", true},
      {L"My App-1.2", L"{PRODUCT}-{VERSION}-{TIME_US}", false},
      {L"a_1_2_3", L"a_{PID}_{TIME}", false},                                       // digits, then text left
      {L"a_12_3", L"a_{PID}_{TIME}", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameFitsTemplateLevel(c.name, c.level), c.fits)
        << testing::PrintToString(std::wstring(c.name)) << " against " << testing::PrintToString(std::wstring(c.level));
  }
}

}  // namespace
