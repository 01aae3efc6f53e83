// Segment memory for the package writer's message builder.
#include "package/message_builder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <kj/debug.h>

#include "support/checked.hpp"

namespace zeq::package {
namespace {

// Anonymous memory (zero-filled by the kernel) of at least `bytes`, rounded
// up to whole huge pages and starting on a huge page boundary, so that all
// of it can use huge pages.
std::byte* map_huge(std::size_t bytes, std::size_t& mapped) {
  const std::optional<std::size_t> aligned_size = checked_align_up(bytes, HUGE_PAGE_BYTES);
  if (!aligned_size) KJ_FAIL_REQUIRE("segment size overflow", bytes);
  const std::size_t rounded = *aligned_size;
  std::size_t with_slack;
  if (__builtin_add_overflow(rounded, HUGE_PAGE_BYTES, &with_slack))
    KJ_FAIL_REQUIRE("segment size overflow", bytes);
  void* raw = ::mmap(nullptr, with_slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) KJ_FAIL_SYSCALL("mmap", errno, with_slack);

  // Give back the unaligned head and the tail beyond the rounded size.
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~std::uintptr_t{HUGE_PAGE_BYTES - 1};
  const std::size_t head = aligned - start;
  if (head != 0) ::munmap(raw, head);
  const std::size_t tail = with_slack - head - rounded;
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);

  // Only advice: without huge pages the memory still works, page by page.
  ::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
  mapped = rounded;
  return reinterpret_cast<std::byte*>(aligned);
}

}  // namespace

PackageMessageBuilder::~PackageMessageBuilder() noexcept(false) {
  for (const Region& region : regions_) ::munmap(region.base, region.bytes);
}

kj::ArrayPtr<capnp::word> PackageMessageBuilder::allocateSegment(unsigned minimum_size) {
  KJ_REQUIRE(minimum_size <= MAX_SEGMENT_WORDS, "message segment above the format's limit", minimum_size);
  const unsigned size = std::max(minimum_size, next_size_);
  const std::size_t bytes = std::size_t{size} * sizeof(capnp::word);

  // A segment that does not fit the rest of the last region starts a new one;
  // the rest of the old one stays unused.
  const bool first = regions_.empty();
  if (first || regions_.back().bytes - used_ < bytes) {
    regions_.reserve(regions_.size() + 1);
    Region region{nullptr, 0};
    region.base = map_huge(bytes, region.bytes);
    regions_.push_back(region);
    used_ = 0;
  }
  std::byte* segment = regions_.back().base + used_;
  used_ += bytes;

  // After the first segment the next size is the total allocated so far, so
  // the number of segments grows with the logarithm of the message size.
  if (first)
    next_size_ = size;
  else
    next_size_ = size <= MAX_SEGMENT_WORDS - next_size_ ? next_size_ + size : MAX_SEGMENT_WORDS;
  return kj::arrayPtr(reinterpret_cast<capnp::word*>(segment), size);
}

}  // namespace zeq::package
