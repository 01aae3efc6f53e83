// Segment memory for the package writer's message builder.
#include "package/message_builder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <kj/debug.h>

#include "support/checked.hpp"

namespace zeq::package {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Anonymous memory (zero-filled by the kernel) whose huge-page-aligned part
// starts the returned block, so that the whole segment can use huge pages.
void* map_huge(std::size_t bytes, std::size_t& mapped) {
  const std::optional<std::size_t> aligned_size = checked_align_up(bytes, HUGE_PAGE);
  if (!aligned_size) KJ_FAIL_REQUIRE("segment size overflow", bytes);
  const std::size_t rounded = *aligned_size;
  std::size_t with_slack;
  if (__builtin_add_overflow(rounded, HUGE_PAGE, &with_slack)) KJ_FAIL_REQUIRE("segment size overflow", bytes);
  void* raw = ::mmap(nullptr, with_slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) KJ_FAIL_SYSCALL("mmap", errno, with_slack);

  // Give back the unaligned head and the tail beyond the rounded size.
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  const std::size_t head = aligned - start;
  if (head != 0) ::munmap(raw, head);
  const std::size_t tail = with_slack - head - rounded;
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);

  // Only advice: without huge pages the memory still works, page by page.
  ::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
  mapped = rounded;
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

PackageMessageBuilder::~PackageMessageBuilder() noexcept(false) {
  for (const Block& block : blocks_) {
    if (block.bytes != 0)
      ::munmap(block.base, block.bytes);
    else
      std::free(block.base);
  }
}

kj::ArrayPtr<capnp::word> PackageMessageBuilder::allocateSegment(unsigned minimum_size) {
  KJ_REQUIRE(minimum_size <= MAX_SEGMENT_WORDS, "message segment above the format's limit", minimum_size);
  const unsigned size = std::max(minimum_size, next_size_);
  const std::size_t bytes = std::size_t{size} * sizeof(capnp::word);
  blocks_.reserve(blocks_.size() + 1);

  Block block{nullptr, 0};
  if (bytes >= HUGE_SEGMENT_BYTES) {
    block.base = map_huge(bytes, block.bytes);
  } else {
    block.base = std::calloc(size, sizeof(capnp::word));
    if (block.base == nullptr) KJ_FAIL_SYSCALL("calloc", ENOMEM, size);
  }
  blocks_.push_back(block);

  // After the first segment the next size is the total allocated so far, so
  // the number of segments grows with the logarithm of the message size.
  if (blocks_.size() == 1)
    next_size_ = size;
  else
    next_size_ = size <= MAX_SEGMENT_WORDS - next_size_ ? next_size_ + size : MAX_SEGMENT_WORDS;
  return kj::arrayPtr(static_cast<capnp::word*>(block.base), size);
}

}  // namespace zeq::package
