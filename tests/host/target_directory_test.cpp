// The host's half of persistent launchers: the SHA-256 of the record stream, the identity made from it,
// and the check of `pack --target-dir` templates.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/block_writer.h"
#include "record_streams.h"
#include "cli/target_directory.h"
#include "test_blocks.h"

using namespace korval;
using namespace korval::test;

namespace {

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string hex(const Sha256::Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

Sha256::Digest hashInPieces(const std::string& message, size_t piece) {
  Sha256 hash;
  for (size_t at = 0; at < message.size(); at += piece) hash.update(bytesOf(message.substr(at, piece)));
  return hash.finish();
}

}  // namespace

// FIPS 180-4's examples, and the padding's edge: 55 bytes fit one block with the length, 56 need two.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    Sha256 hash;
    hash.update(bytesOf(c.message));
    EXPECT_EQ(hex(hash.finish()), c.digest);
  }
}

// The input's pieces fall on every side of the 64-byte blocks; the digest must not notice.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string message = pattern(1000);
  Sha256::Digest whole = hashInPieces(message, message.size());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{128}, size_t{999}}) {
    EXPECT_EQ(hashInPieces(message, piece), whole) << piece;
  }
}

TEST(TreeIdentity, IsTheDigestsFirst128BitsInLowerCaseBase32) {
  Sha256 empty, abc;
  abc.update(bytesOf("abc"));
  EXPECT_EQ(treeIdentity(empty.finish()), "4oymiquy7qobjgx36tejs35zeq");
  EXPECT_EQ(treeIdentity(abc.finish()), "xj4bnp4pahh6uqkbidpf3lrcem");
}

// The identity covers the record stream, names and sizes as well as contents, and nothing else.
TEST(TreeIdentity, BlockWriterHashesExactlyTheRecordStream) {
  for (const std::vector<MemoryRecord>& records :
       {std::vector<MemoryRecord>{{u"a.dll", "x"}}, {{u"a.dll", "x"}, {u"b", ""}}, {{u"a.dll", "y"}},
        {{u"A.dll", "x"}}}) {
    std::string stream = encodeRecords(records);
    for (bool checksum : {true, false}) {
      std::ostringstream out;
      BlockWriter writer(out, BlockOptions{.level = 1, .checksum = checksum});
      writer.write(bytesOf(stream));
      writer.finish();
      Sha256 expected;
      expected.update(bytesOf(stream));
      EXPECT_EQ(writer.streamDigest(), expected.finish());
    }
  }
}

TEST(TargetTemplate, ModesOfAcceptedTemplates) {
  struct Case {
    std::string given;
    std::string text;
    TargetMode mode;
  };
  const std::vector<Case> cases = {
      {"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", TargetMode::perRun},
      {"{CACHE_DIR}\\Acme\\{PRODUCT}", "{CACHE_DIR}\\Acme\\{PRODUCT}", TargetMode::persistent},
      {"{cache_dir}/Acme/{Product}/{VERSION}", "{cache_dir}\\Acme\\{Product}\\{VERSION}", TargetMode::persistent},
      {"{HOME}\\.acme", "{HOME}\\.acme", TargetMode::persistent},
      {"{PROGRAM_DIR}\\cache", "{PROGRAM_DIR}\\cache", TargetMode::persistent},
      {"{TEMP}", "{TEMP}", TargetMode::persistent},
      {"{TEMP}\\run-{time}", "{TEMP}\\run-{time}", TargetMode::perRun},
      {"{HOME}\\x{Pid}", "{HOME}\\x{Pid}", TargetMode::perRun},
      {"{TEMP}\\caf\xc3\xa9 {FILE_VERSION}-{PRODUCT_VERSION}", "{TEMP}\\caf\xc3\xa9 {FILE_VERSION}-{PRODUCT_VERSION}",
       TargetMode::persistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    TargetTemplate checked = checkTargetTemplate(c.given);
    EXPECT_EQ(checked.text, c.text);
    EXPECT_EQ(checked.mode, c.mode);
  }
}

TEST(TargetTemplate, RefusedTemplatesSayWhy) {
  struct Case {
    std::string given;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"", "empty template"},
      // The variables a template may use, listed; {PROGRAM} and {PROGRAM_BASE} never can be.
      {"{TEMP}\\{NOPE}", "unknown variable '{NOPE}' (known: {CACHE_DIR}, {HOME}, {TEMP}, {PROGRAM_DIR}, {PRODUCT}, "
                         "{VERSION}, {FILE_VERSION}, {PRODUCT_VERSION}, {PID}, {TIME}, {TIME_US}, {RANDOM})"},
      {"{TEMP}\\{}", "unknown variable '{}'"},
      {"{TEMP}\\{PRODUCT", "unterminated reference '{PRODUCT'"},
      {"{TEMP}\\{X{PRODUCT}", "unterminated reference '{X'"},
      {"{TEMP}\\a}", "'}' outside a reference"},
      {"C:\\Apps\\cache", "an absolute path would differ between machines"},
      {"c:/apps", "an absolute path would differ between machines"},
      {"\\\\server\\share\\x", "an absolute path would differ between machines"},
      {"\\cache", "an absolute path would differ between machines"},
      {"cache\\{PRODUCT}", "must start with {CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR}"},
      {"{PRODUCT}\\cache", "must start with"},
      {"{PROGRAM}", "must start with"},
      {"{CACHE_DIR}\\{TEMP}", "{TEMP} gives a whole path and may only start the template"},
      {"{PROGRAM_DIR}\\{program_base}", "{PROGRAM_BASE} gives a whole path"},
      {"{TEMP}\\a:b", "character ':' is not allowed"},
      {"{TEMP}\\a\"b", "character '\"' is not allowed"},
      {"{TEMP}\\a*", "character '*' is not allowed"},
      {"{TEMP}\\a\tb", "control character"},
      {"{TEMP}\\\xff", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    try {
      checkTargetTemplate(c.given);
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// The one lookup of a variable by name that the launcher's expansion, the sweep's shape and pack share:
// whole names only, in any case of the ASCII letters and of no other letter, as the launcher's C
// runtime compares in its "C" locale. Wide as the launcher calls it, narrow as pack does.
TEST(TemplateVariables, NamesMatchWholeInAnyAsciiCase) {
  struct Case {
    std::wstring name;
    const char* found;  // null: no variable
  } cases[] = {
      {L"TIME", "TIME"},
      {L"time_us", "TIME_US"},
      {L"Cache_Dir", "CACHE_DIR"},
      {L"file_VERSION", "FILE_VERSION"},
      {L"TIM", nullptr},
      {L"TIME_", nullptr},
      {L"TIME_USX", nullptr},
      {L"", nullptr},
      {L"CACHE DIR", nullptr},
      {L"P\u0130D", nullptr},  // a capital I with a dot, which Unicode lowers to i
      {L"p\u0131d", nullptr},  // a dotless i, which Unicode raises to I
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const TemplateVariable* wide = findTemplateVariable(c.name.data(), c.name.size());
    EXPECT_EQ(wide == nullptr ? std::string() : wide->name, c.found == nullptr ? std::string() : c.found);
    std::string narrow;
    for (wchar_t unit : c.name) narrow += unit < 0x80 ? static_cast<char>(unit) : '\xC4';
    const TemplateVariable* found = findTemplateVariable(narrow.data(), narrow.size());
    EXPECT_EQ(found, wide);
  }
}
