// Links one object made by gen_objects.py, as a whole process, so that
// scripts/bench-link can time it (wall and CPU time, peak memory) beside
// ld.lld. Like ld.lld it maps its input, so that both time the link and
// neither pays for copying a large object into fresh pages first (the tool
// reads its kernel objects, which are small, into memory).
//
// Usage: link_bench OBJECT [--check]
// --check also verifies the linked image against the generator's shape: every
// reachable function fN's first word points at f(N+1) of the reachable half.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "device/zeq21.hpp"
#include "linker/link.hpp"
#include "linker/object.hpp"
#include "linker/relocation.hpp"

namespace {

using zeq::zeq21::IMAGE_BASE;
// Far beyond the tile's executable end: the generated objects are much larger
// than a kernel, and the benchmark measures the linker, not the tile's room.
constexpr std::uint32_t REGION_END = 0x80000000;

enum class Check { Off, On };

// Returns an empty string when the image has the generator's shape.
std::string check_image(const zeq::linker::LinkedImage& image) {
  using zeq::linker::read_u32;
  const auto& symbols = image.symbols;
  if (symbols.size() < 2 || !symbols.contains("start")) return "no start symbol";
  const std::size_t reachable = symbols.size() - 1;  // f0 .. f(reachable-1) and start
  if (image.segments.size() != 1) return fmt::format("{} segments, expected 1", image.segments.size());
  const auto& segment = image.segments.front();
  if (segment.size != reachable * 40) {
    return fmt::format("{} bytes placed, expected {}", segment.size, reachable * 40);
  }
  for (std::size_t i = 0; i < reachable; ++i) {
    auto here = symbols.find(fmt::format("f{}", i));
    auto next = symbols.find(fmt::format("f{}", (i + 1) % reachable));
    if (here == symbols.end() || next == symbols.end()) return fmt::format("f{} is missing", i);
    std::size_t offset = here->second - segment.address + segment.offset;
    auto word = read_u32(image.bytes, offset);
    if (!word || *word != next->second) return fmt::format("f{} is not relocated", i);
  }
  return {};
}

// The file's bytes, mapped read-only for the life of the process, or the
// reason they cannot be.
std::expected<std::span<const std::uint8_t>, std::string> map_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::unexpected(std::strerror(errno));
  if (st.st_size <= 0) return std::unexpected("the file is empty");
  void* bytes = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (bytes == MAP_FAILED) return std::unexpected(std::strerror(error));
  return std::span(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(st.st_size));
}

int run(const char* path, Check check) {
  const auto file = map_file(path);
  if (!file) {
    fmt::print(stderr, "link_bench: {}: {}\n", path, file.error());
    return 1;
  }
  zeq::linker::LinkOptions options;
  options.image_base = IMAGE_BASE;
  options.regions = {{IMAGE_BASE, REGION_END}};
  options.entry_symbol = "start";
  auto object = zeq::linker::parse_object(*file);
  if (!object) {
    fmt::print(stderr, "link_bench: {}\n", object.error().display());
    return 1;
  }
  auto linked = zeq::linker::link(std::span(&*object, 1), options);
  if (!linked) {
    fmt::print(stderr, "link_bench: {}\n", linked.error().display());
    return 1;
  }
  const zeq::linker::LinkedImage* image = &*linked;
  fmt::print("{} bytes, {} segments, {} symbols, entry 0x{:x}\n", image->bytes.size(), image->segments.size(),
             image->symbols.size(), image->entry);
  if (check == Check::On) {
    if (auto problem = check_image(*image); !problem.empty()) {
      fmt::print(stderr, "link_bench: unexpected image: {}\n", problem);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  Check check = Check::Off;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--check") {
      check = Check::On;
    } else if (!path && !arg.starts_with("-")) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!path) {
    fmt::print(stderr, "usage: link_bench OBJECT [--check]\n");
    return 2;
  }
  return run(path, check);
}
