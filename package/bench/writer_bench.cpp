// Package writer throughput and footprint on a full-size model: 1472 tiles with
// 48 KiB of segment data each. The baseline writes the same number of bytes to
// the same directory with one plain write.
//
//   package_writer_bench [benchmark flags]     compare writer and plain write
//   package_writer_bench --peak-rss FILE       write one package to FILE and print
//                                              "bytes=N peak_rss_kib=M model_rss_kib=K"
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/zeq21.hpp"
#include "package/application.hpp"
#include "package/sink.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace zeq::package;
namespace zeq21 = zeq::zeq21;
using zeq::UniqueFd;

constexpr std::uint32_t TILES = 1472;
constexpr std::uint32_t DATA_PER_TILE = 48 * 1024;
constexpr std::uint32_t CODE_BYTES = 16 * 1024;
// Where the data segment lies: past the executable region of the tile layout.
constexpr std::uint32_t DATA_ADDRESS = zeq21::EXECUTABLE_END;
constexpr std::uint32_t DATA_MEMORY = 0x10000;
constexpr std::uint32_t COMPLETION_BYTES = 0x40;

Application full_size_model() {
  Application app;
  app.tiles.reserve(TILES);
  for (std::uint32_t t = 0; t < TILES; ++t) {
    // The entry and the diagnostic word of the fixed tile layout; no command word.
    TileImage tile{t, zeq21::ENTRY_ADDRESS, 0, zeq21::COMPLETION_ADDRESS, {}};
    // A runtime-like segment, a larger data segment and an empty completion area.
    std::vector<std::uint8_t> code(CODE_BYTES), data(DATA_PER_TILE - CODE_BYTES);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + t);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + t);
    tile.segments.push_back(Segment{zeq21::IMAGE_BASE, CODE_BYTES, std::move(code), zeq21::CODE_SEGMENT_FLAGS});
    tile.segments.push_back(Segment{DATA_ADDRESS, DATA_MEMORY, std::move(data), zeq21::DATA_SEGMENT_FLAGS});
    tile.segments.push_back(Segment{zeq21::COMPLETION_ADDRESS, COMPLETION_BYTES, {}, zeq21::DATA_SEGMENT_FLAGS});
    app.tiles.push_back(std::move(tile));
  }
  app.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{0, zeq21::COMPLETION_ADDRESS, 0, 4}}});
  app.entry_points.push_back(EntryPoint{"run", 0, 0});
  return app;
}

const Application& model() {
  static const Application app = full_size_model();
  return app;
}

std::string output_path(const char* name) {
  const char* dir = std::getenv("ZEQ_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

UniqueFd create(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

std::size_t package_size() {
  struct CountingSink final : ByteSink {
    std::size_t bytes = 0;
    std::expected<void, std::error_code> write(std::span<const std::uint8_t> data) override {
      bytes += data.size();
      return {};
    }
  } sink;
  if (!model().write(sink)) std::abort();
  return sink.bytes;
}

void BM_WritePackage(benchmark::State& state) {
  const Application& app = model();
  const std::string path = output_path("zeq-bench-package.zeqexe");
  std::size_t bytes = 0;
  for (auto _ : state) {
    UniqueFd fd = create(path);
    FileSink sink(fd.get());
    auto result = app.write(sink);
    bytes = static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_CUR));
    fd.reset();
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_PlainWrite(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer(package_size(), 0x5a);
  const std::string path = output_path("zeq-bench-plain.bin");
  for (auto _ : state) {
    UniqueFd fd = create(path);
    FileSink sink(fd.get());
    const bool written = sink.write(buffer).has_value();
    fd.reset();
    if (!written) {
      state.SkipWithError("plain write failed");
      break;
    }
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
  state.counters["file_bytes"] = static_cast<double>(buffer.size());
}

BENCHMARK(BM_WritePackage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Builds the model, writes one package, and reports the process's peak memory.
int peak_rss_mode(const char* path) {
  const Application& app = model();
  const long model_kib = peak_rss_kib();
  UniqueFd fd = create(path);
  if (!fd) {
    std::perror(path);
    return 1;
  }
  FileSink sink(fd.get());
  auto result = app.write(sink);
  const auto bytes = ::lseek(fd.get(), 0, SEEK_CUR);
  fd.reset();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("bytes=%lld peak_rss_kib=%ld model_rss_kib=%ld\n", static_cast<long long>(bytes), peak_rss_kib(),
              model_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss") == 0) return peak_rss_mode(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
