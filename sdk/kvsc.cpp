// kvsc: the SDK compiler. Assembles one ZEQ21 source into kernel.gp.
//
//   kvsc --target zeq21 [-O0|-O1|-O2|-O3|-Os|-O] [-g] SOURCE -o OUT
//   kvsc --version                   "kvsc VERSION", the project's version
//
// Optimisation and debug flags are accepted for compatibility and change
// nothing. Source errors are printed as "SOURCE:LINE: message" (SOURCE as
// given) and exit with 1; nothing is written then. Usage errors exit with 2.
// Control characters and invalid UTF-8 in messages are escaped ("\x1b", "\n").
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "sdk/compiler.hpp"
#include "sdk/file.hpp"
#include "support/input.hpp"
#include "support/interruption.hpp"
#include "support/printable.hpp"
#include "support/version.hpp"

namespace {

// The most source kvsc reads; a section it assembles holds at most as much.
constexpr zeq::InputLimit SOURCE_LIMIT{"source", std::uint64_t{16} << 20};

std::string usage() {
  return fmt::format("usage: kvsc --target {} [-O0|-O1|-O2|-O3|-Os] [-g] SOURCE -o OUT\n", zeq::zeq21::TARGET_NAME);
}

// Messages quote the source's file name and its text, which may hold any
// byte: they are escaped so that neither can forge a line or drive the terminal.
int usage_error(const std::string& message) {
  fmt::print(stderr, "kvsc: {}\n{}", zeq::printable(message), usage());
  return 2;
}

int failure(const std::string& message) {
  fmt::print(stderr, "{}\n", zeq::printable(message));
  return 1;
}

bool ignored_flag(std::string_view arg) {
  return arg == "-g" || arg == "-O" || arg == "-O0" || arg == "-O1" || arg == "-O2" || arg == "-O3" || arg == "-Os";
}

}  // namespace

int main(int argc, char** argv) {
  // Interrupted, it leaves no temporary file beside OUT.
  zeq::install_interrupt_cleanup();
  std::optional<std::string> target;
  std::optional<std::string> source;
  std::optional<std::string> output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of an option that takes the next argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", usage());
      return 0;
    }
    if (arg == "--version") {
      fmt::print("kvsc {}\n", zeq::VERSION);
      return 0;
    }
    if (arg == "--target" || arg == "-o") {
      auto v = value();
      if (!v) return usage_error(fmt::format("option {} needs a value", arg));
      (arg == "-o" ? output : target) = std::move(*v);
    } else if (arg.starts_with("--target=")) {
      target = std::string(arg.substr(9));
    } else if (ignored_flag(arg)) {
      continue;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return usage_error(fmt::format("unknown option '{}'", arg));
    } else if (source) {
      return usage_error(fmt::format("more than one source ('{}' and '{}')", *source, arg));
    } else {
      source = std::string(arg);
    }
  }
  if (!target) return usage_error("missing --target");
  if (!source) return usage_error("missing SOURCE");
  if (!output) return usage_error("missing -o OUT");
  if (*target != zeq::zeq21::TARGET_NAME) {
    return failure(fmt::format("kvsc: unknown target '{}' (this SDK builds for {})", *target, zeq::zeq21::TARGET_NAME));
  }

  auto text = zeq::sdk::read_file(*source, SOURCE_LIMIT);
  if (!text) return failure("kvsc: " + text.error().display());
  const std::string_view source_text(reinterpret_cast<const char*>(text->data()), text->size());
  auto container = zeq::sdk::compile(*source, source_text);
  if (!container) {
    // Source errors already start with "file:line: ".
    const auto& error = container.error();
    return failure(error.kind == zeq::sdk::SdkErrorKind::Source ? error.display() : "kvsc: " + error.display());
  }
  auto bytes = zeq::sdk::write_container(*container);
  if (!bytes) return failure("kvsc: " + bytes.error().display());
  if (auto written = zeq::sdk::write_output(*output, *bytes); !written) {
    return failure("kvsc: " + written.error().display());
  }
  return 0;
}
