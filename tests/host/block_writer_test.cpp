#include <gtest/gtest.h>

#include <zstd.h>

#include <sstream>

#include "base/fatal_host.h"
#include "payload/format.h"
#include "test_blocks.h"

using namespace korval;
using namespace korval::test;

namespace {

uint64_t trailerOf(const std::vector<uint8_t>& block) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | block[block.size() - 8 + i];
  return value;
}

std::vector<uint8_t> blockOf(const std::vector<MemoryRecord>& records, bool checksum = true) {
  return blockFromStream(encodeRecords(records), BlockOptions{.level = 3, .checksum = checksum});
}

std::string messageOf(const std::vector<uint8_t>& block) {
  try {
    readBack(block);
  } catch (const PayloadError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace

TEST(BlockLayout, HeaderDescriptorsPaddingAndTrailer) {
  // The window: the smallest power of two from 1 KiB that holds the record stream (the name, its zero
  // unit and size take 12 bytes, the end marker 2).
  const std::vector<std::pair<size_t, uint8_t>> sizes = {
      {0, 0x00}, {1000, 0x00}, {1010, 0x00}, {1011, 0x08}, {3'000'000, 0x60}};
  for (auto [size, window] : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> block = blockOf({{u"a", pattern(size)}}, false);
    ASSERT_GE(block.size(), 3u + 6 + 2 + 8);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 3), "QOZ");
    EXPECT_EQ(block[3], 0x28);  // frame magic, little-endian
    EXPECT_EQ(block[6], 0xFD);
    EXPECT_EQ(block[7], 0x00);  // no content size, not single-segment, no checksum
    EXPECT_EQ(blockOf({{u"a", pattern(size)}})[7], 0x04);  // by default, the content checksum
    EXPECT_EQ(block[8], window);
    size_t frame = ZSTD_findFrameCompressedSize(block.data() + 3, block.size() - 3);
    ASSERT_FALSE(ZSTD_isError(frame));
    EXPECT_EQ(block.size(), frame + 13);
    EXPECT_EQ(block[3 + frame], 0);
    EXPECT_EQ(block[4 + frame], 0);
    EXPECT_EQ(trailerOf(block), 5 + frame);
  }
}

TEST(BlockLayout, TheWindowHoldsTheStreamAndNeverExceedsTheFormatsLimit) {
  EXPECT_EQ(frameWindowLog(0), 27u) << "an unknown size gets the largest window";
  EXPECT_EQ(frameWindowLog(1), 10u);
  EXPECT_EQ(frameWindowLog(1024), 10u);
  EXPECT_EQ(frameWindowLog(1025), 11u);
  EXPECT_EQ(frameWindowLog(uint64_t{1} << 27), 27u);
  EXPECT_EQ(frameWindowLog((uint64_t{1} << 27) + 1), 27u);
  EXPECT_EQ(frameWindowLog(uint64_t{150} << 20), 27u);
  // A stream longer than the size its window was chosen for would decode with a window too small.
  BlockOptions options{.level = 1, .streamSize = 100};
  EXPECT_THROW(blockFromStream(std::string(101, 'x'), options), std::logic_error);
}

TEST(BlockLayout, StreamOfTheFormatExample) {
  EXPECT_EQ(encodeRecords({{u"a\\b", "xyz"}}),
            std::string("a\0\\\0b\0\0\0\3\0\0\0\0\0\0\0xyz\0\0", 21));
}

TEST(BlockLayout, SameBytesWhateverTheWorkerCount) {
  std::string stream = encodeRecords({{u"app.dll", pattern(5'000'000)}, {u"data\\x", pattern(70'000, 2)}});
  std::vector<uint8_t> one = blockFromStream(stream, BlockOptions{.level = 5, .workers = 1});
  EXPECT_EQ(one, blockFromStream(stream, BlockOptions{.level = 5, .workers = 4}));
  EXPECT_EQ(one, blockFromStream(stream, BlockOptions{.level = 5, .workers = 1}));
}

TEST(BlockLayout, SameDirectoryGivesSameBlock) {
  TemporaryTree tree;
  tree.write("app.dll", pattern(40'000));
  tree.write("lib/z.dll", pattern(1000, 2));
  tree.write("lib/a.dll", pattern(1000, 3));
  tree.write("data/é.txt", "text");
  auto pack = [&] {
    std::ostringstream out;
    writeBlock(planDirectory(tree.root(), "app.dll"), out, BlockOptions{.level = 3});
    return out.str();
  };
  EXPECT_EQ(pack(), pack());
}

TEST(RoundTrip, RecordsComeBackByteForByte) {
  struct Case {
    const char* what;
    std::vector<MemoryRecord> records;
  };
  const std::vector<Case> cases = {
      {"one file", {{u"a\\b", "xyz"}}},
      {"empty file, then the next record right after its size", {{u"e", ""}, {u"f", "after"}}},
      {"records at odd offsets", {{u"a", "x"}, {u"bb", "yyy"}, {u"c", pattern(5)}}},
      {"32767 bytes", {{u"s", pattern(32767)}}},
      {"32768 bytes", {{u"s", pattern(32768)}}},
      {"32769 bytes", {{u"s", pattern(32769)}}},
      {"100000 bytes", {{u"s", pattern(100000)}}},
      {"content across several windows", {{u"x", "1"}, {u"big", pattern(3 * 131072 + 7)}, {u"y", "2"}}},
      {"a name of 1023 units", {{std::u16string(1023, u'n'), "long"}}},
      {"non-ASCII and surrogate pairs", {{u"d\\\u00e9t\u00e9\\\U0001F600.txt", "smile"}}},
      {"a name twice, both delivered in order", {{u"dup", "first"}, {u"dup", "second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MemoryRecord> back = readBack(blockOf(c.records));
    ASSERT_EQ(back.size(), c.records.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_TRUE(back[i].name == c.records[i].name) << "record " << i;
      EXPECT_TRUE(back[i].content == c.records[i].content) << "record " << i;
    }
  }
}

TEST(RoundTrip, BytesAfterTheEndMarkerAreNeverRead) {
  // An unterminated 2000-unit name: reading it would fail, so a clean result shows it was not read.
  std::string stream = encodeRecords({{u"a", "x"}}) + std::string(4000, 'q');
  std::vector<MemoryRecord> back = readBack(blockFromStream(stream, BlockOptions{.level = 3}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].content, "x");
}

TEST(RoundTrip, TrailerValueIsIgnored) {
  std::vector<uint8_t> block = blockOf({{u"a", "content"}});
  for (size_t i = block.size() - 8; i < block.size(); ++i) block[i] = 0xEE;
  ASSERT_EQ(readBack(block).size(), 1u);
}

TEST(RoundTrip, DamageEndsInTheLaunchersMessages) {
  const std::string decode = "Error, couldn't decode attached data.";
  std::vector<uint8_t> good = blockOf({{u"a", pattern(200000)}, {u"b", "tail"}});

  EXPECT_EQ(messageOf(blockOf({{std::u16string(1024, u'n'), "x"}})), decode) << "a 1024-unit name";
  EXPECT_EQ(messageOf(blockFromStream(encodeRecords({{u"a", "x"}}).substr(0, 13))), decode) << "no end marker";
  EXPECT_EQ(messageOf(blockFromStream(std::string("a\0\0\0\xff\0\0\0\0\0\0\0xy", 14))), decode)
      << "a size past the frame's content";

  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  EXPECT_EQ(messageOf(truncated), decode) << "truncated frame";

  std::vector<uint8_t> reserved = good;
  reserved[3 + 6] |= 0x06;  // first block header: block type 3, reserved
  EXPECT_EQ(messageOf(reserved), decode) << "reserved block type";

  std::vector<uint8_t> header = good;
  header[2] = 'X';
  EXPECT_EQ(messageOf(header), "Error, couldn't find attached data header.");
}
