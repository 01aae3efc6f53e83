// kvs-objdump: reads kernel.gp files written by kvsc.
//
//   kvs-objdump extract zeq21 GP    the ELF object, to standard output
//   kvs-objdump metadata zeq21 GP   the JSON metadata, to standard output
//   kvs-objdump --version           "kvs-objdump VERSION", the project's version
//
// A wrong target, an unreadable file or a file that is not a kernel.gp of
// that target: a message on standard error and exit status 1. Usage errors
// exit with 2.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "sdk/container.hpp"
#include "sdk/file.hpp"
#include "support/bytes.hpp"
#include "support/input.hpp"
#include "support/printable.hpp"
#include "support/version.hpp"

namespace {

// The most of a kernel.gp file kvs-objdump reads: the object and its
// metadata, with room to spare for what kvsc makes of a source of at most 16 MiB.
constexpr zeq::InputLimit CONTAINER_LIMIT{"kernel container", std::uint64_t{64} << 20};

std::string usage() { return fmt::format("usage: kvs-objdump (extract|metadata) {} GP\n", zeq::zeq21::TARGET_NAME); }

// Messages quote file names, which may hold any byte: escaped, as kvsc's are.
int failure(const std::string& message) {
  fmt::print(stderr, "kvs-objdump: {}\n", zeq::printable(message));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    fmt::print("{}", usage());
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    fmt::print("kvs-objdump {}\n", zeq::VERSION);
    return 0;
  }
  if (argc != 4) {
    fmt::print(stderr, "kvs-objdump: expected 3 arguments, got {}\n{}", argc - 1, usage());
    return 2;
  }
  const std::string_view command = argv[1];
  const std::string target = argv[2];
  const std::string path = argv[3];
  if (command != "extract" && command != "metadata") {
    fmt::print(stderr, "kvs-objdump: unknown command '{}'\n{}", zeq::printable(command), usage());
    return 2;
  }
  if (target != zeq::zeq21::TARGET_NAME) {
    return failure(fmt::format("unknown target '{}' (this SDK reads {})", target, zeq::zeq21::TARGET_NAME));
  }
  auto bytes = zeq::sdk::read_file(path, CONTAINER_LIMIT);
  if (!bytes) return failure(bytes.error().display());
  auto container = zeq::sdk::read_container(*bytes);
  if (!container) return failure(fmt::format("{}: {}", path, container.error().display()));
  if (container->target != target) {
    return failure(fmt::format("{}: built for target '{}', not '{}'", path, container->target, target));
  }
  std::span<const std::uint8_t> out = container->object;
  if (command == "metadata") {
    out = zeq::text_bytes(container->metadata);
  }
  if (auto written = zeq::sdk::write_standard_output(out); !written) {
    return failure(written.error().display());
  }
  return 0;
}
