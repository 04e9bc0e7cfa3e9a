#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_blocks.h"

using namespace korval;
using namespace korval::test;
namespace fs = std::filesystem;

TEST(NameCheck, Components) {
  struct Case {
    std::u16string component;
    const char* reason;  // a part of the reason, or nullptr when the name is fine
  };
  const std::vector<Case> cases = {
      {u"CON", "reserved"},         {u"con", "reserved"},        {u"NUL.txt", "reserved"},
      {u"nul.tar.gz", "reserved"},  {u"Com1", "reserved"},       {u"LPT9.log", "reserved"},
      {u"AUX .txt", "reserved"},    {u"COM\u00b9", "reserved"},  {u"PRN", "reserved"},
      {u"a.", "dot or blank"},      {u"a ", "dot or blank"},     {u"a<b", "'<'"},
      {u">", "'>'"},                {u"c:", "':'"},              {u"say\"hi\"", "'\"'"},
      {u"a|b", "'|'"},              {u"why?", "'?'"},            {u"*.dll", "'*'"},
      {u"a\u0001b", "control"},     {u"tab\there", "control"},   {u"a\\b", "backslash"},
      {u"..", "leaves"},            {u".", "'.'"},               {u"", "empty"},
      {std::u16string(256, u'a'), "255"},
      {u"CONSOLE", nullptr},        {u"COM10", nullptr},         {u"COM0", nullptr},
      {u"LPT", nullptr},            {u"nul_", nullptr},          {u"a.b", nullptr},
      {u".hidden", nullptr},        {u"h\u00e9llo", nullptr},    {u"\u65e5\u672c.txt", nullptr},
      {u"a b", nullptr},            {std::u16string(255, u'a'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*utf16ToUtf8(c.component));
    std::optional<std::string> why = checkNameComponent(c.component);
    if (c.reason == nullptr) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
  }
}

TEST(NameCheck, WholeNames) {
  std::u16string longest;
  while (longest.size() + 201 <= 1023) longest += std::u16string(200, u'x') + u'\\';
  longest += std::u16string(1023 - longest.size(), u'y');
  ASSERT_EQ(longest.size(), 1023u);
  EXPECT_FALSE(checkRecordName(u"a\\b\\c.dll"));
  EXPECT_FALSE(checkRecordName(longest));
  EXPECT_TRUE(checkRecordName(longest + u'y'));
  EXPECT_TRUE(checkRecordName(u"\\a"));
  EXPECT_TRUE(checkRecordName(u"a\\"));
  EXPECT_TRUE(checkRecordName(u"a\\\\b"));
  EXPECT_TRUE(checkRecordName(u"a\\..\\b"));
  EXPECT_TRUE(checkRecordName(u"C:\\x"));
  EXPECT_TRUE(checkRecordName(u""));
}

TEST(NameCheck, Utf8ConversionRefusesWhatIsNotUtf8) {
  EXPECT_EQ(*utf8ToUtf16("\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(utf8ToUtf16(bad)) << "bytes of size " << bad.size();
  }
}

TEST(PlanDirectory, EntryFirstThenEachDirectorysFilesTogether) {
  TemporaryTree tree;
  for (const char* path : {"b", "a/z", "a b/z", "a/b/c", "c/d/app.dll", "a/y"}) tree.write(path, path);
  PackPlan plan = planDirectory(tree.root(), "c/d/app.dll");
  std::vector<std::u16string> names;
  for (const PlannedFile& file : plan.files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"c\\d\\app.dll", u"b", u"a\\y", u"a\\z", u"a\\b\\c", u"a b\\z"}));
  EXPECT_EQ(plan.contentBytes, 1u + 3 + 5 + 5 + 11 + 3);
  EXPECT_EQ(planDirectory(tree.root(), "c\\d\\app.dll").files.front().name, u"c\\d\\app.dll");
  EXPECT_EQ(planDirectory(tree.root(), "./c/d/app.dll").files.front().name, u"c\\d\\app.dll");
}

TEST(PlanDirectory, RefusesWhatCannotBePacked) {
  struct Case {
    const char* what;
    std::function<void(const TemporaryTree&)> make;
    std::string entry;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"reserved name", [](auto& t) { t.write("CON", ""); }, "app.dll", "reserved device name"},
      {"reserved name with extension", [](auto& t) { t.write("sub/nul.txt", ""); }, "app.dll", "reserved device name"},
      {"trailing dot", [](auto& t) { t.write("a.", ""); }, "app.dll", "dot or blank"},
      {"trailing blank", [](auto& t) { t.write("dir /x", ""); }, "app.dll", "dot or blank"},
      {"character Windows refuses", [](auto& t) { t.write("what?", ""); }, "app.dll", "'?'"},
      {"control character", [](auto& t) { t.write("a\x01", ""); }, "app.dll", "control character"},
      {"backslash in a Linux name", [](auto& t) { t.write("a\\b", ""); }, "app.dll", "backslash"},
      {"not UTF-8", [](auto& t) { t.write("\xff", ""); }, "app.dll", "UTF-8"},
      {"name over 1023 units",
       [](auto& t) { t.write(std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                             std::string(250, 'd') + "/" + std::string(80, 'e'), ""); },
       "app.dll", "1023"},
      {"names that differ only in case", [](auto& t) { t.write("Data/x", ""); t.write("data/y", ""); }, "app.dll",
       "only in case"},
      // Windows folds case beyond ASCII: each pair would unpack into one file.
      {"accented names that differ only in case",
       [](auto& t) { t.write("caf\xc3\xa9.txt", "a"); t.write("CAF\xc3\x89.txt", "b"); }, "app.dll", "only in case"},
      {"Cyrillic names that differ only in case",
       [](auto& t) { t.write("\xd0\xb4\xd0\xbe\xd0\xbc.txt", "a"); t.write("\xd0\x94\xd0\x9e\xd0\x9c.txt", "b"); },
       "app.dll", "only in case"},
      {"Greek names that differ only in case",
       [](auto& t) { t.write("\xce\xa9mega", "a"); t.write("\xcf\x89MEGA", "b"); }, "app.dll", "only in case"},
      {"link leaving the directory", [](auto& t) { fs::create_symlink("/etc/hostname", t.root() / "out"); }, "app.dll",
       "leaves"},
      {"broken link", [](auto& t) { fs::create_symlink("nowhere", t.root() / "dangling"); }, "app.dll", "broken"},
      {"link loop", [](auto& t) { fs::create_directories(t.root() / "d"); fs::create_directory_symlink("..", t.root() / "d/up"); },
       "app.dll", "loop"},
      {"not a regular file", [](auto& t) { mkfifo((t.root() / "fifo").c_str(), 0600); }, "app.dll", "not a regular file"},
      {"missing entry", [](auto&) {}, "missing.dll", "no such entry"},
      {"entry outside", [](auto&) {}, "../app.dll", "not inside"},
      {"entry is a directory", [](auto& t) { t.write("sub/x", ""); }, "sub", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryTree tree;
    tree.write("app.dll", "entry");
    c.make(tree);
    try {
      planDirectory(tree.root(), c.entry);
      ADD_FAILURE() << "accepted";
    } catch (const FileError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  EXPECT_THROW(planDirectory("/nonexistent/korval", "app.dll"), FileError);
}

TEST(PlanDirectory, NamesThatWindowsKeepsApartArePacked) {
  TemporaryTree tree;
  tree.write("app.dll", "entry");
  tree.write("stra\xc3\x9f" "e.txt", "sharp s");
  tree.write("strasse.txt", "double s");
  tree.write("STRASSE.TXT", "upper");
  EXPECT_THROW(planDirectory(tree.root(), "app.dll"), FileError) << "strasse.txt and STRASSE.TXT differ only in case";
  std::filesystem::remove(tree.root() / "STRASSE.TXT");
  EXPECT_EQ(planDirectory(tree.root(), "app.dll").files.size(), 3u);
}

TEST(PlanDirectory, UnreadableFileIsRefusedBeforePacking) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TemporaryTree tree;
  tree.write("app.dll", "entry");
  fs::permissions(tree.write("secret", "x"), fs::perms::none);
  EXPECT_THROW(planDirectory(tree.root(), "app.dll"), FileError);
}

TEST(PlanDirectory, LinksInsideAreFollowedAndEmptyDirectoriesWarned) {
  TemporaryTree tree;
  tree.write("app.dll", "entry");
  tree.write("real/lib.dll", "lib");
  fs::create_symlink("real/lib.dll", tree.root() / "alias.dll");
  fs::create_directory_symlink("real", tree.root() / "linked");
  fs::create_directories(tree.root() / "empty/inner");
  PackPlan plan = planDirectory(tree.root(), "app.dll");
  std::vector<std::u16string> names;
  for (const PlannedFile& file : plan.files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"app.dll", u"alias.dll", u"linked\\lib.dll", u"real\\lib.dll"}));
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_NE(plan.warnings[0].find("inner"), std::string::npos) << plan.warnings[0];
}
