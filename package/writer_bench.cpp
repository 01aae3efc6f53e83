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

#include "package/application.hpp"

namespace {

using namespace zeq::package;

// Compares two timed loops that each send the same number of bytes through a FileSink: one runs
// the writer over a shared model, the other hands over a single ready buffer, so the gap between
// them is the cost of serializing. The model is built on first use and kept for the whole process.
// The peak memory mode bypasses the benchmark library and samples memory between building the
// model and writing it, so the two figures can be told apart.
constexpr std::uint32_t TILES = 1472;
constexpr std::uint32_t DATA_PER_TILE = 48 * 1024;

// Holds 1472 * 48 KiB = 69 MiB of segment data. The content is computed from the indices, so each
// run writes the same package.
Application full_size_model() {
  Application app;
  app.tiles.reserve(TILES);
  for (std::uint32_t t = 0; t < TILES; ++t) {
    TileImage tile{t, 0x4c010, 0x58000, 0x58100, {}};
    // A runtime-like segment, a larger data segment and an empty completion area.
    std::vector<std::uint8_t> code(16 * 1024), data(DATA_PER_TILE - 16 * 1024);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + t);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + t);
    tile.segments.push_back(Segment{0x4c000, 16 * 1024, std::move(code), 5});
    // 32 KiB of data in 64 KiB of tile memory: a segment's memory size may exceed its data.
    tile.segments.push_back(Segment{0x60000, 0x10000, std::move(data), 6});
    tile.segments.push_back(Segment{0x58000, 0x40, {}, 6});
    app.tiles.push_back(std::move(tile));
  }
  // The 4 bytes at 0x58000 lie in tile 0's third segment, which has memory but no data.
  app.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{0, 0x58000, 0, 4}}});
  app.entry_points.push_back(EntryPoint{"run", 0, 0});
  return app;
}

const Application& model() {
  static const Application app = full_size_model();
  return app;
}

std::string output_path(const char* name) {
  const char* dir = std::getenv("ZEQ_BENCH_DIR");
  // A variable that is set but empty counts as unset.
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

int create(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::size_t package_size() {
  struct CountingSink final : ByteSink {
    std::size_t bytes = 0;
    std::expected<void, std::string> write(std::span<const std::uint8_t> data) override {
      bytes += data.size();
      return {};
    }
  } sink;
  if (!model().write(sink)) std::abort();
  return sink.bytes;
}

void BM_WritePackage(benchmark::State& state) {
  // Fetched before the loop, so building the model is not timed.
  const Application& app = model();
  const std::string path = output_path("zeq-bench-package.zeqexe");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int fd = create(path);
    FileSink sink(fd);
    auto result = app.write(sink);
    // The file was opened at offset 0, so the position equals the bytes written; it must be read
    // before the close.
    bytes = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
    ::close(fd);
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
    const int fd = create(path);
    FileSink sink(fd);
    if (!sink.write(buffer)) {
      state.SkipWithError("plain write failed");
      ::close(fd);
      break;
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
  state.counters["file_bytes"] = static_cast<double>(buffer.size());
}

// Real time includes waiting for the disk, which CPU time would leave out.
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
  // The peak is a high-water mark that cannot fall, so the model's share must be sampled before
  // the write.
  const long model_kib = peak_rss_kib();
  const int fd = create(path);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  FileSink sink(fd);
  auto result = app.write(sink);
  const auto bytes = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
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
  // Checked before Initialize because the benchmark library would report this flag as
  // unrecognized.
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss") == 0) return peak_rss_mode(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
