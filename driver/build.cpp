// The build runs as a flat list of steps; the first failure ends it. Only three
// steps add a context line of their own (compile, read, create); every other
// error passes up as the stage reported it.
#include "driver/build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "codegen/emit.hpp"
#include "driver/layout.hpp"
#include "driver/tile_image.hpp"
#include "linker/link.hpp"
#include "package/application.hpp"
#include "package/sink.hpp"
#include "support/expected.hpp"
#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "toolchain/toolchain.hpp"

#ifndef ZEQ_DEFAULT_RUNTIME_SOURCE
#error "ZEQ_DEFAULT_RUNTIME_SOURCE must name the built-in runtime source"
#endif

namespace zeq::driver {
namespace {

std::filesystem::path pick_runtime_source(const Arguments& arguments) {
  return arguments.runtime_source.value_or(ZEQ_DEFAULT_RUNTIME_SOURCE);
}

std::expected<toolchain::KernelArtifact, Error> compile_runtime(const Arguments& arguments,
                                                                const std::filesystem::path& source) {
  const auto toolchain = toolchain::Toolchain::from_sdk(arguments.sdk);
  auto artifact = toolchain.compile(source, temporary_directory() / BUILD_DIRECTORY_NAME,
                                    std::string(KERNEL_NAME), {});
  if (!artifact) return std::unexpected(with_context("compile " + source.string(), chain(artifact.error())));
  return std::move(*artifact);
}

// A context line with the operating system's error as its one cause.
Error io_failure(std::string context, const std::error_code& code) {
  return with_context(std::move(context), make_error(code.message()));
}

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<std::vector<std::uint8_t>, Error> read_object(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(io_failure("read " + path.string(), bytes.error()));
  return std::move(*bytes);
}

std::expected<linker::LinkedImage, Error> link_runtime(const std::vector<std::uint8_t>& object) {
  linker::LinkOptions options;
  options.image_base = IMAGE_BASE;
  options.regions = {{RUNTIME_START, EXECUTABLE_END}};
  options.entry_symbol = std::string(zeq21::ENTRY_SYMBOL);
  options.retained_symbols = {std::string(zeq21::COMPLETE_SYMBOL)};
  const std::span<const std::uint8_t> objects[] = {object};
  return lift(linker::link(objects, options));
}

std::expected<std::uint32_t, Error> place_code(const linker::LinkedImage& linked) {
  ZEQ_TRY_ASSIGN(const std::uint32_t end, linked_end(linked));
  return align_up(end, CODE_ALIGNMENT);
}

std::expected<codegen::GeneratedProgram, Error> generate_code(std::uint32_t complete,
                                                              std::uint32_t code_address) {
  const codegen::SymbolMap symbols{{std::string(zeq21::COMPLETE_SYMBOL), complete}};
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
    ZEQ_TRY_ASSIGN(package::TileImage image, build_tile(tile, linked, code_address, generated));
    application.tiles.push_back(std::move(image));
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

std::expected<UniqueFd, Error> create_output(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(io_failure("create " + path.string(), last_error()));
  return file;
}

std::expected<void, Error> write_package(const package::Application& application, UniqueFd file,
                                         const std::filesystem::path& path) {
  package::FileSink sink(file.get());
  ZEQ_TRY(lift(application.write(sink)));
  if (::close(file.release()) != 0) return std::unexpected(io_failure("close " + path.string(), last_error()));
  return {};
}

}  // namespace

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

std::expected<BuildSummary, Error> build(const Arguments& arguments) {
  ZEQ_TRY(check_tile_count(arguments.tiles));
  const std::filesystem::path source = pick_runtime_source(arguments);
  ZEQ_TRY_ASSIGN(const toolchain::KernelArtifact artifact, compile_runtime(arguments, source));
  ZEQ_TRY_ASSIGN(const std::vector<std::uint8_t> object, read_object(artifact.object));
  ZEQ_TRY_ASSIGN(const linker::LinkedImage linked, link_runtime(object));
  ZEQ_TRY_ASSIGN(const std::uint32_t code_address, place_code(linked));
  ZEQ_TRY_ASSIGN(const std::uint32_t complete, symbol(linked, zeq21::COMPLETE_SYMBOL));
  ZEQ_TRY_ASSIGN(const codegen::GeneratedProgram generated, generate_code(complete, code_address));
  ZEQ_TRY(check_code_fits(code_address, generated.bytes.size()));

  package::Application application;
  ZEQ_TRY(add_tiles(application, arguments.tiles, linked, code_address, generated.bytes));
  add_completion_binding(application);
  add_entry_point(application);
  ZEQ_TRY(lift(application.validate()));

  ZEQ_TRY_ASSIGN(UniqueFd file, create_output(arguments.output));
  ZEQ_TRY(write_package(application, std::move(file), arguments.output));
  return BuildSummary{arguments.output.string(), arguments.tiles, linked.entry, code_address};
}

}  // namespace zeq::driver
