// pack's --version: one to four numbers of 0..65535 joined by dots, the missing ones 0. The same reading
// gives {VERSION} and the version resource's fixed block.
#include <gtest/gtest.h>

#include "cli/version_number.h"

using korval::normalizeVersion;

TEST(VersionNumber, NormalizesOneToFourNumbers) {
  struct Case {
    const char* text;
    const char* normalized;  // nullptr: refused
  };
  const Case cases[] = {
      {"1", "1.0.0.0"},
      {"1.2", "1.2.0.0"},
      {"1.2.3", "1.2.3.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"01.002.0003.00004", "1.2.3.4"},
      {"65535.0.0.65535", "65535.0.0.65535"},
      {"", nullptr},
      {".", nullptr},
      {"1.", nullptr},
      {".1", nullptr},
      {"1..2", nullptr},
      {"1.2.3.4.5", nullptr},
      {"65536", nullptr},
      {"000001", nullptr},
      {"1.x", nullptr},
      {"-1", nullptr},
      {" 1", nullptr},
      {"1.2.3.4.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> normalized = normalizeVersion(c.text);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(normalized.has_value()) << *normalized;
    } else {
      EXPECT_EQ(normalized.value_or("(refused)"), c.normalized);
    }
  }
}

TEST(VersionNumber, CountsTheNumbersGiven) {
  EXPECT_EQ(korval::parseVersion("7.8")->given, 2u);
  EXPECT_EQ(korval::parseVersion("7.8.9.10")->given, 4u);
}
