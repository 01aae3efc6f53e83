#include "testing/runtime_tile.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "device/zeq21.hpp"
#include "testing/elf_view.hpp"
#include "testing/printers.hpp"

namespace zeq::test {

std::optional<linker::LinkedImage> link_default_runtime() {
  auto runtime = assemble_runtime();
  if (!runtime) return std::nullopt;
  linker::LinkOptions options;
  options.image_base = zeq21::IMAGE_BASE;
  options.regions = {{zeq21::RUNTIME_START, zeq21::EXECUTABLE_END}};
  options.entry_symbol = std::string(zeq21::ENTRY_SYMBOL);
  options.retained_symbols = {std::string(zeq21::COMPLETE_SYMBOL)};
  const std::span<const std::uint8_t> object(runtime->object);
  auto linked = linker::link(std::span(&object, 1), options);
  if (!linked) {
    ADD_FAILURE() << "the default runtime does not link: " << linked.error();
    return std::nullopt;
  }
  return std::move(*linked);
}

emulator::TileInput emulator_input(const package::TileImage& tile) {
  emulator::TileInput input;
  input.physical_tile = tile.physical_tile;
  input.entry_point = tile.entry_point;
  for (const auto& segment : tile.segments) {
    input.segments.push_back({segment.address, segment.data, segment.memory_size});
  }
  return input;
}

}  // namespace zeq::test
