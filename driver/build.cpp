// The build runs as a flat list of steps; the first failure ends it. Only three
// steps add a context line of their own (compile, read, create); every other
// error passes up as the stage reported it.
#include "driver/build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "codegen/emit.hpp"
#include "driver/layout.hpp"
#include "driver/tile_image.hpp"
#include "linker/link.hpp"
#include "package/application.hpp"
#include "support/file.hpp"
#include "toolchain/toolchain.hpp"

#ifndef ZEQ_DEFAULT_RUNTIME_SOURCE
#error "ZEQ_DEFAULT_RUNTIME_SOURCE must name the built-in runtime source"
#endif

namespace zeq::driver {
namespace {

// Every subsystem error becomes one error chain: its display text, then its causes.
template <typename SubsystemError>
Error chain(const SubsystemError& error) {
  return make_error(error.display(), error.causes());
}

template <typename T, typename E>
std::expected<T, Error> lift(std::expected<T, E> result) {
  if (!result) return std::unexpected(chain(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

std::filesystem::path pick_runtime_source(const Arguments& arguments) {
  return arguments.runtime_source.value_or(ZEQ_DEFAULT_RUNTIME_SOURCE);
}

std::expected<toolchain::KernelArtifact, Error> compile_runtime(const Arguments& arguments,
                                                                const std::filesystem::path& source) {
  auto toolchain = toolchain::Toolchain::from_sdk(arguments.sdk);
  auto artifact = toolchain.compile(source, temporary_directory() / BUILD_DIRECTORY_NAME,
                                    std::string(KERNEL_NAME), {});
  if (!artifact) return std::unexpected(with_context("compile " + source.string(), chain(artifact.error())));
  return std::move(*artifact);
}

// A context line with the operating system's error as its one cause.
Error io_failure(std::string context, const std::error_code& code) {
  return with_context(std::move(context), make_error(code.message()));
}

std::expected<std::vector<std::uint8_t>, Error> read_object(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(io_failure("read " + path.string(), bytes.error()));
  return std::move(*bytes);
}

std::expected<linker::LinkedImage, Error> link_runtime(const std::vector<std::uint8_t>& object) {
  linker::LinkOptions options;
  options.image_base = IMAGE_BASE;
  options.regions = {{RUNTIME_START, EXECUTABLE_END}};
  options.entry_symbol = std::string(ENTRY_SYMBOL);
  options.retained_symbols = {std::string(COMPLETE_SYMBOL)};
  const std::span<const std::uint8_t> objects[] = {object};
  return lift(linker::link(objects, options));
}

std::expected<std::uint32_t, Error> place_code(const linker::LinkedImage& linked) {
  auto end = linked_end(linked);
  if (!end) return std::unexpected(end.error());
  return align_up(*end, CODE_ALIGNMENT);
}

std::expected<codegen::GeneratedProgram, Error> generate_code(std::uint32_t complete,
                                                              std::uint32_t code_address) {
  codegen::SymbolMap symbols{{std::string(COMPLETE_SYMBOL), complete}};
  codegen::CodegenOptions options;
  options.code_address = code_address;
  return lift(codegen::emit(codegen::TileProgram{}, symbols, codegen::HostProgram{}, options));
}

std::expected<void, Error> check_code_fits(std::uint32_t code_address, std::size_t length) {
  if (length > UINT32_MAX) return std::unexpected(make_error("out of range integral type conversion attempted"));
  std::uint32_t end;
  if (__builtin_add_overflow(code_address, static_cast<std::uint32_t>(length), &end))
    return std::unexpected(make_error("generated code address overflow"));
  if (end > EXECUTABLE_END)
    return std::unexpected(make_error("generated program does not fit ZEQ21 executable memory"));
  return {};
}

std::expected<void, Error> add_tiles(package::Application& application, std::uint32_t count,
                                     const linker::LinkedImage& linked, std::uint32_t code_address,
                                     const std::vector<std::uint8_t>& generated) {
  application.tiles.reserve(count);
  for (std::uint32_t tile = 0; tile < count; ++tile) {
    auto image = build_tile(tile, linked, code_address, generated);
    if (!image) return std::unexpected(image.error());
    application.tiles.push_back(std::move(*image));
  }
  return {};
}

void add_completion_binding(package::Application& application) {
  package::Binding binding;
  binding.name = std::string(OUTPUT_BINDING_NAME);
  binding.dtype = std::string(OUTPUT_BINDING_DTYPE);
  binding.shape = {1};
  binding.slices = {package::RegionSlice{0, COMPLETION_ADDRESS, 0, 4}};
  application.outputs.push_back(std::move(binding));
}

void add_entry_point(package::Application& application) {
  application.entry_points.push_back(package::EntryPoint{std::string(ENTRY_POINT_NAME), 0, 0});
}

// Owns the output file descriptor for the duration of the write.
struct OutputFile {
  int fd = -1;
  ~OutputFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, Error> create_output(OutputFile& file, const std::filesystem::path& path) {
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.fd >= 0) return {};
  return std::unexpected(io_failure("create " + path.string(), std::error_code(errno, std::generic_category())));
}

std::expected<void, Error> write_package(const package::Application& application, OutputFile& file,
                                         const std::filesystem::path& path) {
  package::FileSink sink(file.fd);
  if (auto written = lift(application.write(sink)); !written) return written;
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0)
    return std::unexpected(io_failure("close " + path.string(), std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

std::expected<void, Error> check_tile_count(std::uint32_t tiles) {
  if (tiles == 0 || tiles % TILE_MULTIPLE != 0 || tiles > MAX_TILES)
    return std::unexpected(make_error("--tiles must be a nonzero multiple of 64 and at most 1472"));
  return {};
}

std::string format_summary(const BuildSummary& summary) {
  return fmt::format("package={} tiles={} entry=0x{:x} program=0x{:x} completion=0x{:x}",
                     summary.output, summary.tiles, summary.entry, summary.code_address,
                     COMPLETION_ADDRESS);
}

#define TRY(var, expr)                                     \
  auto var##_result = (expr);                              \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto& var = *var##_result

#define CHECK(expr)                                        \
  if (auto check_result = (expr); !check_result) return std::unexpected(check_result.error())

std::expected<BuildSummary, Error> build(const Arguments& arguments) {
  CHECK(check_tile_count(arguments.tiles));
  const std::filesystem::path source = pick_runtime_source(arguments);
  TRY(artifact, compile_runtime(arguments, source));
  TRY(object, read_object(artifact.object));
  TRY(linked, link_runtime(object));
  TRY(code_address, place_code(linked));
  TRY(complete, symbol(linked, COMPLETE_SYMBOL));
  TRY(generated, generate_code(complete, code_address));
  CHECK(check_code_fits(code_address, generated.bytes.size()));

  package::Application application;
  CHECK(add_tiles(application, arguments.tiles, linked, code_address, generated.bytes));
  add_completion_binding(application);
  add_entry_point(application);
  CHECK(lift(application.validate()));

  OutputFile file;
  CHECK(create_output(file, arguments.output));
  CHECK(write_package(application, file, arguments.output));
  return BuildSummary{arguments.output.string(), arguments.tiles, linked.entry, code_address};
}

}  // namespace zeq::driver
