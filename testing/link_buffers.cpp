/*
 * Turns raw object bytes into a linked image in two stages, with all parsing done before any
 * linking, so the linker is never called when one buffer does not parse.
 */
#include "testing/link_buffers.hpp"

#include <utility>
#include <vector>

#include "support/expected.hpp"

namespace zeq::test {

linker::ElfResult<linker::LinkedImage> link_image(std::span<const std::span<const std::uint8_t>> buffers,
                                                  const linker::LinkOptions& options) {
  std::vector<linker::Object> objects;
  objects.reserve(buffers.size());
  for (const std::span<const std::uint8_t> buffer : buffers) {
    ZEQ_TRY_ASSIGN(linker::Object object, linker::parse_object(buffer));
    objects.push_back(std::move(object));
  }
  return linker::link(objects, options);
}

}  // namespace zeq::test
