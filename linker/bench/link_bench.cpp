// Links one object made by gen_objects.py, as a whole process, so that
// scripts/bench-link can time it (wall and CPU time, peak memory) beside
// ld.lld. It reads its input into memory, as the tool reads a kernel object;
// ld.lld maps its input instead, so the page faults of the read are ours alone.
//
// Usage: link_bench OBJECT [--check]
// --check also verifies the linked image against the generator's shape: every
// reachable function fN's first word points at f(N+1) of the reachable half.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "device/zeq21.hpp"
#include "linker/link.hpp"
#include "linker/object.hpp"
#include "linker/relocation.hpp"
#include "support/file.hpp"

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

int run(const char* path, Check check) {
  const auto file = zeq::read_file(path);
  if (!file) {
    fmt::print(stderr, "link_bench: {}: {}\n", path, file.error().message());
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
  const zeq::linker::LinkedImage* image = &linked->image;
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
