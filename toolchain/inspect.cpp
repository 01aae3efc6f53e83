// Kernel object inspection. The identification and machine checks look only at
// the first 20 bytes, so a short or foreign object gets a specific message
// rather than whatever the ELF reader would say; only then does the reader
// parse the whole object.
#include "toolchain/inspect.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::toolchain {
namespace {

using linker::link_error;

// e_ident (16 bytes), e_type and e_machine (two bytes each).
constexpr std::size_t IDENTIFICATION_SIZE = 20;
constexpr std::size_t CLASS_OFFSET = 4;
constexpr std::size_t DATA_OFFSET = 5;
constexpr std::size_t MACHINE_OFFSET = 18;
constexpr std::uint8_t CLASS_32 = 1;
constexpr std::uint8_t DATA_LITTLE_ENDIAN = 1;

ElfResult<linker::Object> checked_parse(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t MAGIC[] = {0x7F, 'E', 'L', 'F'};
  if (bytes.size() < IDENTIFICATION_SIZE || !std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin()) ||
      bytes[CLASS_OFFSET] != CLASS_32 || bytes[DATA_OFFSET] != DATA_LITTLE_ENDIAN)
    return std::unexpected(link_error("kernel object is not little-endian ELF32"));
  const std::uint16_t machine = load_le<std::uint16_t>(bytes.data() + MACHINE_OFFSET);
  if (machine != zeq21::ELF_MACHINE)
    return std::unexpected(link_error(fmt::format("ELF machine 0x{:x} is not Orvanne", machine)));
  return linker::parse_object(bytes);
}

}  // namespace

ElfResult<void> inspect_object(std::span<const std::uint8_t> bytes) {
  ZEQ_TRY(checked_parse(bytes));
  return {};
}

ElfResult<KernelObject> inspect_kernel_object(std::vector<std::uint8_t> bytes) {
  ZEQ_TRY_ASSIGN(linker::Object parsed, checked_parse(bytes));
  // The parse refers to the vector's heap buffer, which the move below keeps.
  return KernelObject(std::move(bytes), std::move(parsed));
}

ElfResult<KernelObject> read_kernel_object(const std::filesystem::path& path) {
  auto bytes = read_input(path, KERNEL_OBJECT_LIMIT);
  if (!bytes) return std::unexpected(linker::io_error(bytes.error().message()));
  return inspect_kernel_object(std::move(*bytes));
}

}  // namespace zeq::toolchain
