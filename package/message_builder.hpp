// The message builder behind the package writer. It sizes segments exactly as
// the message library's default builder does (a first segment of 1024 words,
// then each new segment at least as large as all earlier ones together, up to
// the format's segment limit), so the encoded bytes are the same; only the
// memory behind the segments differs: they are cut one after another from
// regions that are asked to be backed by huge pages, because faulting in the
// message page by page costs more than the rest of the write together.
#pragma once

#include <cstddef>
#include <vector>

#include <capnp/message.h>

namespace zeq::package {

inline constexpr unsigned FIRST_SEGMENT_WORDS = 1024;
// The largest segment the format can describe, in words: 2^29 - 1.
inline constexpr unsigned MAX_SEGMENT_WORDS = (1u << 29) - 1;
// Regions are mapped in multiples of this size, on boundaries of it.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

class PackageMessageBuilder final : public capnp::MessageBuilder {
 public:
  PackageMessageBuilder() = default;
  PackageMessageBuilder(const PackageMessageBuilder&) = delete;
  PackageMessageBuilder& operator=(const PackageMessageBuilder&) = delete;
  ~PackageMessageBuilder() noexcept(false) override;

  // Zeroed memory of max(minimum_size, the next segment size) words. Throws
  // kj::Exception when the request is beyond the format or memory runs out.
  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_size) override;

 private:
  struct Region {
    std::byte* base;
    std::size_t bytes;
  };
  std::vector<Region> regions_;
  std::size_t used_ = 0;  // bytes of the last region already given out
  unsigned next_size_ = FIRST_SEGMENT_WORDS;
};

}  // namespace zeq::package
