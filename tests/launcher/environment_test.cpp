// Environment access: the channel through which a parent hands its run down to the child.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

#include "paths/environment.h"
#include "scenario.h"
#include "wine.h"

namespace {
std::wstring readAndFree(const char* name) {
  wchar_t* value = readEnvironmentVariable(name);
  if (value == nullptr) return L"<absent>";
  std::wstring copy = value;
  free(value);
  return copy;
}
}  // namespace

TEST(Environment, WrittenValueReadsBackAsANewCopy) {
  ASSERT_TRUE(writeEnvironmentVariable("KORVAL_TEST_VALUE", L"C:\\x y\\\u00e9"));
  wchar_t* first = readEnvironmentVariable("KORVAL_TEST_VALUE");
  wchar_t* second = readEnvironmentVariable(L"KORVAL_TEST_VALUE");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, L"C:\\x y\\\u00e9");
  EXPECT_STREQ(second, first);
  free(first);
  free(second);
}

TEST(Environment, UnsetAndEmptyBothReadAsAbsent) {
  writeEnvironmentVariable("KORVAL_TEST_VALUE", L"x");
  writeEnvironmentVariable("KORVAL_TEST_VALUE", nullptr);
  EXPECT_EQ(readAndFree("KORVAL_TEST_VALUE"), L"<absent>");
  SetEnvironmentVariableW(L"KORVAL_TEST_VALUE", L"");
  EXPECT_EQ(readAndFree("KORVAL_TEST_VALUE"), L"<absent>");
  // Deleting what is not there is harmless.
  writeEnvironmentVariable("KORVAL_TEST_NEVER_SET", nullptr);
  EXPECT_EQ(readAndFree("KORVAL_TEST_NEVER_SET"), L"<absent>");
}

TEST(Environment, ValueOfTheSystemsMaximumLengthIsReadWhole) {
  std::wstring longest(32767, L'v');
  longest[0] = L'a';
  longest[32766] = L'z';
  ASSERT_TRUE(writeEnvironmentVariable("KORVAL_TEST_LONG", longest.c_str()));
  std::wstring read = readAndFree("KORVAL_TEST_LONG");
  // API oddity: Wine stores at most 32,766 units of a value (Windows 32,767) and cuts the rest
  // silently; what it stored must still come back whole.
  if (runningUnderWine() && read.size() == 32766) longest.resize(32766);
  EXPECT_EQ(read.size(), longest.size());
  EXPECT_TRUE(read == longest);
}

TEST(Environment, NameOf39CharactersIsAccepted) {
  const char* name = "KORVAL_TEST_NAME_OF_THIRTY_NINE_CHARSXY";
  ASSERT_EQ(strlen(name), 39u);
  ASSERT_TRUE(writeEnvironmentVariable(name, L"fits"));
  EXPECT_EQ(readAndFree(name), L"fits");
}

SCENARIO(nameOf40Characters) {
  writeEnvironmentVariable("KORVAL_TEST_NAME_OF_FORTY_CHARACTERS_XYZ", L"too long a name");
  return 0;
}

TEST(Environment, NameOf40CharactersAbortsBeforeTheSystemIsAsked) {
  ProcessResult r = runScenario("nameOf40Characters");
  EXPECT_EQ(r.exitCode, abortExitStatus);
}

TEST(WidenText, WidensUnitByUnitAndAbortsWhenFull) {
  wchar_t buffer[8];
  widenText("4242", buffer, 8);
  EXPECT_STREQ(buffer, L"4242");
  widenText("1234567", buffer, 8);  // exactly fills: seven units and the terminator
  EXPECT_STREQ(buffer, L"1234567");
}

SCENARIO(widenTextOverflow) {
  wchar_t buffer[8];
  widenText("12345678", buffer, 8);
  return 0;
}

TEST(WidenText, TextOneUnitTooLongAborts) {
  EXPECT_EQ(runScenario("widenTextOverflow").exitCode, abortExitStatus);
}
