// libFuzzer target for the package reader: reads each input as a whole
// .zeqexe file. Any error value is fine; a crash, a sanitizer report, running
// past the memory limit, or an accepted package that breaks what the reader
// promises is a finding. An accepted package must pass validation, and the
// writer must encode it into a package that reads back as the same model and
// encodes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "package/reader.hpp"
#include "package/sink.hpp"
#include "package/source.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "reader_fuzzer: invariant broken: %s\n", what);
  __builtin_trap();
}

void expect(bool condition, const char* what) {
  if (!condition) fail(what);
}

struct MemorySink final : zeq::package::ByteSink {
  std::vector<std::uint8_t> bytes;
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
};

std::vector<std::uint8_t> written(const zeq::package::Application& application) {
  MemorySink sink;
  expect(application.write(sink).has_value(), "the writer refuses an accepted package");
  return std::move(sink.bytes);
}

// The package in bytes in memory, which never fail to be read: any error is
// the package's.
std::expected<zeq::package::Application, zeq::package::ReadError> read(std::span<const std::uint8_t> bytes) {
  zeq::package::MemorySource source(bytes);
  auto application = zeq::package::read_application(source);
  if (!application) expect(std::holds_alternative<zeq::package::PackageError>(application.error()), "memory failed");
  return application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto application = read(std::span(data, size));
  if (!application) {
    expect(!std::get<zeq::package::PackageError>(application.error()).display().empty(), "an error without a message");
    return 0;
  }
  expect(application->validate().has_value(), "an accepted package fails validation");
  const auto bytes = written(*application);
  auto again = read(bytes);
  expect(again.has_value(), "the reader refuses what the writer wrote");
  expect(*again == *application, "the written package reads back differently");
  expect(written(*again) == bytes, "the writer encodes one model two ways");
  return 0;
}
