// Links the assembled static runtime with the tile image linker exactly as the
// build does and checks the resolved relocations and the contract symbols.
// runtime_run_test.cpp runs the linked runtime on the tile emulator.
#include <elf.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "linker/link.hpp"
#include "support/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/link_buffers.hpp"
#include "testing/printers.hpp"

namespace zeq::zeq21 {
namespace {

const std::vector<std::string_view> CONTRACT = {
    ENTRY_SYMBOL,          COMPLETE_SYMBOL,        WORKER_SYNC_CONTEXT_BASE_SYMBOL, WORKER_BASE_SYMBOL,
    PRNG_SEED_BASE_SYMBOL, PROGRAM_ADDRESS_SYMBOL, COMPLETION_ADDRESS_SYMBOL,
};

// SetUp passes none of these names to the linker, so finding them in the image shows that the link
// kept them unasked. The completion routine is called too, but CONTRACT already lists it.
const std::vector<std::string_view> CALLED = {
    SAMPLE_CYCLE_SYMBOL,
    WORKER_BARRIER_SYMBOL,
    HOST_RUN_SYMBOL,
    REPEAT_CALL_SYMBOL,
};

// The first address at or after `address` where generated code may start.
constexpr std::uint32_t code_aligned(std::uint32_t address) {
  // Rounding up with a mask needs CODE_ALIGNMENT to be a power of two. With 4, 0x4C019 becomes
  // 0x4C01C and an address already aligned stays as it is.
  return (address + CODE_ALIGNMENT - 1) & ~(CODE_ALIGNMENT - 1);
}

// googletest builds a new fixture for each test, so every test assembles and links for itself. A
// failed ASSERT in SetUp keeps the test body from running on an empty image.
class RuntimeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = test::assemble_runtime();
    ASSERT_TRUE(runtime.has_value());
    object = std::move(runtime->object);
    view = std::move(runtime->view);

    linker::LinkOptions options;
    options.image_base = IMAGE_BASE;
    options.regions = {{RUNTIME_START, EXECUTABLE_END}};
    options.entry_symbol = std::string(ENTRY_SYMBOL);
    options.retained_symbols = {std::string(COMPLETE_SYMBOL)};
    // The linker helper takes a list of objects; this named span is its one element and views the
    // member filled above, so the move into object has to come first.
    const std::span<const std::uint8_t> only(object);
    auto linked = test::link_image(std::span(&only, 1), options);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    image = std::move(*linked);
  }

  std::uint32_t symbol(std::string_view name) const {
    const auto found = image.symbols.find(std::string(name));
    EXPECT_NE(found, image.symbols.end()) << name;
    // EXPECT_NE records the failure but does not stop, so the end iterator must not be
    // dereferenced here.
    return found == image.symbols.end() ? 0 : found->second;
  }

  // Takes the maximum over all segments, so their order does not matter; with no segments it is 0.
  std::uint32_t linked_end() const {
    std::uint32_t end = 0;
    for (const auto& s : image.segments) end = std::max<std::uint32_t>(end, s.address + s.size);
    return end;
  }

  // Maps a tile address to its place in the image bytes: an address 8 past a segment's start is
  // read 8 past that segment's offset. All four bytes must lie in one segment. ASSERT macros
  // cannot be used in a function that returns a value, hence ADD_FAILURE and a 0.
  std::uint32_t linked_word(std::uint32_t address) const {
    for (const auto& s : image.segments) {
      if (address >= s.address && address + 4 <= s.address + s.size) {
        return load_le32(image.bytes.data() + s.offset + (address - s.address));
      }
    }
    ADD_FAILURE() << "address 0x" << std::hex << address << " is not linked";
    return 0;
  }

  std::vector<std::uint8_t> object;
  test::ElfView view;
  linker::LinkedImage image;
};

TEST_F(RuntimeLinkTest, ContractSymbolsPresentAndEndBelowCompletion) {
  for (const auto name : CONTRACT) EXPECT_TRUE(image.symbols.contains(std::string(name))) << name;
  for (const auto name : CALLED) EXPECT_TRUE(image.symbols.contains(std::string(name))) << name;
  EXPECT_EQ(image.entry, RUNTIME_START);
  EXPECT_EQ(image.entry, symbol(ENTRY_SYMBOL));
  // Without segments linked_end would be 0 and the bound below would hold without testing
  // anything.
  ASSERT_FALSE(image.segments.empty());
  const auto code = code_aligned(linked_end());
  // The generated jump to the completion routine is two words.
  EXPECT_LE(code + 8, COMPLETION_ADDRESS);
}

TEST_F(RuntimeLinkTest, RelocationsResolveToTheRightWords) {
  // Placed address of each object section, found through a symbol defined in it.
  std::map<std::string, std::uint32_t> section_address;
  for (const auto& s : view.symbols) {
    if (s.type == STT_SECTION || s.section.empty() || s.section == "*ABS*") continue;
    const auto found = image.symbols.find(s.name);
    // A symbol's final address less its offset within the section is where the section was placed:
    // offset 0x20 linked at 0x4C058 gives 0x4C038.
    if (found != image.symbols.end()) section_address[s.section] = found->second - s.value;
  }
  ASSERT_TRUE(section_address.contains(".text"));
  ASSERT_FALSE(view.relocations.empty());
  for (const auto& r : view.relocations) {
    // Stops before the operator[] lookup below could insert a missing section at address 0.
    ASSERT_TRUE(section_address.contains(r.section)) << r.section;
    std::uint32_t target = 0;
    if (section_address.contains(r.symbol) && !image.symbols.contains(r.symbol)) {
      target = section_address[r.symbol];  // a section symbol
    } else {
      target = symbol(r.symbol);
    }
    // A negative addend works through unsigned wraparound: -4 becomes 0xFFFFFFFC, and adding it
    // subtracts 4.
    const std::uint32_t value = target + static_cast<std::uint32_t>(r.addend);
    const std::uint32_t location = section_address[r.section] + r.offset;
    const auto word = linked_word(location);
    // The word before linking supplies the bits that a relocation must leave alone.
    std::uint32_t original = 0;
    for (const auto& s : view.sections) {
      if (s.name == r.section) original = test::word_at(s, r.offset);
    }
    SCOPED_TRACE(r.section + "+" + std::to_string(r.offset) + " -> " + r.symbol);
    switch (static_cast<RelocationType>(r.type)) {
      case RelocationType::Field20:
        // The value is not masked, so one wider than 20 bits spills into the upper bits of the
        // expected word.
        EXPECT_EQ(word, (original & 0xFFF00000u) | value);
        break;
      case RelocationType::WordField19:
        // The division below would silently drop the low two bits of a misaligned value.
        EXPECT_EQ(value % 4, 0u);
        EXPECT_EQ(word, (original & ~0x7FFFFu) | (value / 4));
        break;
      case RelocationType::Absolute32:
        EXPECT_EQ(word, value);
        break;
      default:
        ADD_FAILURE() << "unexpected relocation type " << r.type;
    }
    // Every target lies in the linked runtime.
    EXPECT_GE(value, RUNTIME_START);
    // linked_end is exclusive, so a target just past the last byte fails as well.
    EXPECT_LT(value, linked_end());
  }
}

}  // namespace
}  // namespace zeq::zeq21
