// The entry record's text: written and read back exactly, and anything that
// format_record would not have written is no record at all.
#include "toolchain/entry_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeq::toolchain {
namespace {

// Fixture with different digests for the three products, so a swapped line or field shows up. The
// size of 0 proves that an empty product is a legal record.
EntryRecord sample() {
  EntryRecord record;
  record.gp.size = 3683;
  record.object.size = 1360;
  record.metadata.size = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    record.gp.sha256[i] = static_cast<std::uint8_t>(i);
    // Runs down from 0xff to 0xe0, which puts hex letters into the text for the upper-case check.
    record.object.sha256[i] = static_cast<std::uint8_t>(0xff - i);
    record.metadata.sha256[i] = static_cast<std::uint8_t>(0xa5);
  }
  return record;
}

TEST(EntryRecord, TextIsPinned) {
  // Written out in full because the parser accepts just one spelling: a changed format turns
  // records already on disk into misses.
  const std::string text = format_record(sample());
  EXPECT_EQ(text,
            "zeq-stack-kernel-entry-v1\n"
            "kernel.gp 3683 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "kernel.o 1360 fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0\n"
            "kernel.json 0 a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\n");
  EXPECT_EQ(parse_record(text), sample());
}

TEST(EntryRecord, AnythingElseIsNoRecord) {
  const std::string good = format_record(sample());
  // Changes the first match only. The searched text must occur in the good record, or find gives
  // npos and replace throws.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The leading zero gets past parse_line as 1360 and fails only when the record is formatted
  // again and compared. 18446744073709551616 is 2^64, one more than the size field holds, so
  // from_chars reports an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"a line more", good + "\n"},
      {"another version", replaced("-v1", "-v2")},
      {"products out of order", replaced("kernel.gp", "kernel.gq")},
      {"size with a leading zero", replaced(" 1360 ", " 01360 ")},
      {"size with a sign", replaced(" 1360 ", " +1360 ")},
      {"negative size", replaced(" 1360 ", " -1360 ")},
      {"size past 64 bits", replaced(" 1360 ", " 18446744073709551616 ")},
      {"upper-case digest", replaced("fffe", "FFFE")},
      {"short digest", replaced("e1e0\n", "e1e\n")},
      {"two blanks", replaced("kernel.o ", "kernel.o  ")},
      {"carriage return", replaced("e1e0\n", "e1e0\r\n")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_record(text).has_value()) << name;
}

}  // namespace
}  // namespace zeq::toolchain
