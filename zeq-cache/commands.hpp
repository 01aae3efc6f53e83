// zeq-cache's five commands: each takes a plain record of its options
// (command_line.hpp fills it) and the cache root, and hands back its text for
// standard output, its exit status and, when it failed, the error to report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "toolchain/cache.hpp"
#include "zeq-cache/trim.hpp"

namespace zeq::cache {

// Exit statuses: success; a damaged entry (verify) or an error; a usage error.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

struct ShowOptions {};
struct ListOptions {
  bool json = false;
};
struct VerifyOptions {};
struct TrimOptions {
  TrimLimit limit;
};
struct ClearOptions {};

// What a command wrote and how it ended. A command that fails part way
// (trim, clear) keeps the text of what it did before the error.
struct CommandOutput {
  int status = EXIT_OK;
  std::string text;
  std::optional<Error> report = std::nullopt;
};

// show: the root, the number of entries and their total size, the damaged
// entries, and the staging directories that no build owns.
CommandOutput run_command(const ShowOptions& options, const toolchain::CacheRoot& root);
// list: one line per entry, least recently used first, or the JSON document.
CommandOutput run_command(const ListOptions& options, const toolchain::CacheRoot& root);
// verify: a line per damaged entry; status 1 when there is one.
CommandOutput run_command(const VerifyOptions& options, const toolchain::CacheRoot& root);
// trim: removes entries, least recently used first, until the cache fits;
// `now` is the time the ages count from, in seconds since the epoch.
CommandOutput run_command(const TrimOptions& options, const toolchain::CacheRoot& root, std::int64_t now);
// clear: removes every entry and every staging directory that no build owns.
CommandOutput run_command(const ClearOptions& options, const toolchain::CacheRoot& root);

// The JSON documents' version: it changes when a member changes its name or
// meaning or goes away, not when one is added.
inline constexpr int FORMAT_VERSION = 1;

// A size in bytes for the text forms: "532 bytes", "5234 bytes (5.2 kB)".
std::string format_size(std::uint64_t bytes);
// A time in seconds since the epoch, in UTC: "2027-01-04T11:50:12Z".
std::string format_time(std::int64_t seconds);

}  // namespace zeq::cache
