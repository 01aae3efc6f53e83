// The command line of zeq-codegen.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "driver/layout.hpp"

namespace zeq::driver {

struct Arguments {
  std::filesystem::path output;
  std::filesystem::path sdk;
  std::uint32_t tiles = MAX_TILES;
  std::optional<std::filesystem::path> runtime_source;
  std::optional<std::filesystem::path> map;      // where to write the link map, if anywhere
  std::optional<std::filesystem::path> symbols;  // where to write the symbols file, if anywhere
};

// What the process does when parsing does not yield arguments: help and
// version were printed (status 0), or a usage error was (status 2).
struct ParseExit {
  int status = 2;
};

std::expected<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv);

}  // namespace zeq::driver
