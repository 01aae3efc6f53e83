// The build runs as a flat list of steps; the first failure ends it. Only the
// steps that touch files add a context line of their own (compile, which also
// reads the kernel object, write map, write symbols file, create, write,
// commit); every other error passes up as the stage reported it.
#include "driver/build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "codegen/emit.hpp"
#include "device/zeq21.hpp"
#include "driver/layout.hpp"
#include "driver/link_map.hpp"
#include "driver/symbol_file.hpp"
#include "driver/tile_image.hpp"
#include "linker/link.hpp"
#include "package/application.hpp"
#include "package/sink.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/file.hpp"
#include "support/output_file.hpp"
#include "support/printable.hpp"
#include "toolchain/toolchain.hpp"

#if !defined(ZEQ_INSTALLED_RUNTIME_SOURCE)
#error "ZEQ_INSTALLED_RUNTIME_SOURCE must locate the built-in runtime source"
#endif

namespace zeq::driver {
namespace {

// The built-in runtime, relative to the tool's own executable
// (ZEQ_INSTALLED_RUNTIME_SOURCE, ../share/zeq-codegen/static_runtime.S from
// bin/), its links followed: the build tree has a link there to the
// workspace's source, which is then the file named. So the program holds no
// path of the tree it was built in. A copy moved out of its prefix says where
// it looked rather than quietly compiling a build tree's source.
std::expected<std::filesystem::path, Error> default_runtime_source() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(
        with_context("locate the built-in runtime source", make_error("/proc/self/exe: " + error.message())));
  const std::filesystem::path directory = executable.parent_path();
  const auto installed = (directory / ZEQ_INSTALLED_RUNTIME_SOURCE).lexically_normal();
  auto resolved = std::filesystem::canonical(installed, error);
  if (error) return std::unexpected(make_error("built-in runtime source " + installed.string() + " is missing"));
  return resolved;
}

std::expected<std::filesystem::path, Error> pick_runtime_source(const Arguments& arguments) {
  if (arguments.runtime_source) return *arguments.runtime_source;
  return default_runtime_source();
}

// Two paths name one file: the same file where both exist (links followed),
// otherwise the same place as the kernel resolves them for the write (links
// followed, dangling ones included, and ".." taken after the link before it).
// Only regular files count: writing a map and a package to one terminal or
// /dev/null destroys nothing.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {
  }, second{};
  const bool a_exists = ::stat(a.c_str(), &first) == 0;
  const bool b_exists = ::stat(b.c_str(), &second) == 0;
  if (a_exists && b_exists)
    return S_ISREG(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  if (a_exists || b_exists) return false;
  const auto destination_a = write_destination(a);
  const auto destination_b = write_destination(b);
  return destination_a && destination_b && *destination_a == *destination_b;
}

// Standard output carries the summary line: a package written there would
// have the line glued to it, or (a file opened for appending) be lost under
// it. Named as a descriptor, or the same file, pipe or socket; a terminal or
// /dev/null named as such is written to and destroys nothing.
bool is_standard_output(const std::filesystem::path& path) {
  if (named_descriptor(path) == STDOUT_FILENO) return true;
  struct stat output {
  }, file{};
  if (::fstat(STDOUT_FILENO, &output) != 0 || ::stat(path.c_str(), &file) != 0) return false;
  return output.st_dev == file.st_dev && output.st_ino == file.st_ino && !S_ISCHR(file.st_mode);
}

// The files a build writes besides the package, each named in messages as
// `what`; "-" for either writes it to standard output.
enum class SideKind { Map, Symbols };

struct SideFile {
  SideKind kind;
  std::string_view what;
  const std::optional<std::filesystem::path>& path;
};

std::vector<SideFile> side_files(const Arguments& arguments) {
  return {{SideKind::Map, "map", arguments.map}, {SideKind::Symbols, "symbols file", arguments.symbols}};
}

bool to_standard_output(const SideFile& file) { return file.path && *file.path == "-"; }

// Before any work: a file the build writes must not be one it reads (the
// runtime source, the SDK's two programs), nor another file it writes, or
// the build would destroy its input or its output.
std::expected<void, Error> check_outputs_are_distinct(const Arguments& arguments, const std::filesystem::path& source,
                                                      const toolchain::Toolchain& sdk) {
  const std::pair<std::string_view, const std::filesystem::path&> inputs[] = {
      {"runtime source", source}, {"SDK compiler", sdk.kvsc}, {"SDK object-dump tool", sdk.kvs_objdump}};
  if (is_standard_output(arguments.output))
    return std::unexpected(make_error(
        fmt::format("output {} is standard output, where the summary line goes", arguments.output.string())));
  std::vector<std::pair<std::string_view, const std::filesystem::path&>> written = {{"output", arguments.output}};
  for (const SideFile& file : side_files(arguments))
    if (file.path && !to_standard_output(file)) written.emplace_back(file.what, *file.path);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto& [what, path] = written[i];
    const auto clash = [&](std::string_view other, const std::filesystem::path& other_path) {
      return std::unexpected(
          make_error(fmt::format("{} {} is the {} {}", what, path.string(), other, other_path.string())));
    };
    for (const auto& [input, input_path] : inputs)
      if (same_file(path, input_path)) return clash(input, input_path);
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(path, written[j].second)) return clash(written[j].first, written[j].second);
  }
  return {};
}

// The toolchain hands back the object it inspected, read once and parsed
// once; an object it cannot read fails the compile.
std::expected<toolchain::CompiledKernel, Error> compile_runtime(const toolchain::Toolchain& sdk,
                                                                const std::filesystem::path& source) {
  auto compiled = sdk.compile(source, temporary_directory() / BUILD_DIRECTORY_NAME, std::string(KERNEL_NAME), {});
  if (!compiled) return std::unexpected(with_context("compile " + source.string(), chain(compiled.error())));
  return std::move(*compiled);
}

// A context line with the operating system's error as its one cause.
Error io_failure(std::string context, const std::error_code& code) {
  return with_context(std::move(context), make_error(code.message()));
}

std::expected<linker::RecordedLink, Error> link_runtime(const linker::Object& object) {
  return lift(linker::link(std::span<const linker::Object>(&object, 1), runtime_link_options()));
}

// The map and the symbols file are written into their temporary files
// (OutputFile) once the code is placed, and put in place only once the
// package is (commit_side_files), so that neither describes a package that
// failed to be written. A build stopped by the tile layout checks still puts
// them in place: the map shows why. One written to standard output ("-"), or
// in place (a descriptor such as /dev/stderr, a FIFO), where every byte shows
// at once, keeps its text until then; standard output gets it before the
// summary line, the map first.
struct StagedFile {
  std::optional<OutputFile> file;
  std::string text;  // for standard output, or a file written in place
};

Error side_file_failure(const SideFile& side, const std::error_code& code) {
  return io_failure(fmt::format("write {} {}", side.what, side.path->string()), code);
}

std::expected<StagedFile, Error> stage_side_file(const SideFile& side, std::string text) {
  if (to_standard_output(side)) return StagedFile{std::nullopt, std::move(text)};
  const auto failed = [&](const std::error_code& code) { return std::unexpected(side_file_failure(side, code)); };
  auto file = OutputFile::create(*side.path);
  if (!file) return failed(file.error());
  if (file->in_place()) return StagedFile{std::move(*file), std::move(text)};
  if (auto written = write_all(file->fd(), text_bytes(text)); !written) return failed(written.error());
  return StagedFile{std::move(*file), {}};
}

// The side files asked for, in side_files order, staged. Both are made from
// one listing of the link, which names what the link recorded only when one
// of them is asked for.
std::expected<std::vector<StagedFile>, Error> stage_side_files(const Arguments& arguments,
                                                               const std::filesystem::path& source,
                                                               const toolchain::CompiledKernel& kernel,
                                                               const linker::RecordedLink& link,
                                                               std::uint32_t code_address, std::size_t code_size) {
  const std::vector<SideFile> sides = side_files(arguments);
  std::optional<linker::LinkListing> listing;
  std::vector<StagedFile> staged;
  for (const SideFile& side : sides) {
    if (!side.path) {
      staged.emplace_back();
      continue;
    }
    if (!listing) listing = linker::list_link(std::span(&kernel.object.parsed, 1), link);
    std::string text;
    if (side.kind == SideKind::Map) {
      // The map is read on terminals and kept in logs: the two paths, which
      // may hold any byte, are escaped there as everywhere the tool prints them.
      const MapObject objects[] = {{printable(kernel.artifact.object.string()), printable(source.string())}};
      text = format_link_map(*listing, link.image, objects, TileLayout{arguments.tiles, code_address, code_size});
    } else {
      text = format_symbols(listing->symbols);
    }
    ZEQ_TRY_ASSIGN(StagedFile file, stage_side_file(side, std::move(text)));
    staged.push_back(std::move(file));
  }
  return staged;
}

std::expected<void, Error> commit_side_files(const Arguments& arguments, std::vector<StagedFile>& staged) {
  const std::vector<SideFile> sides = side_files(arguments);
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (to_standard_output(sides[i])) {
      ZEQ_TRY(write_standard_output(staged[i].text));
      continue;
    }
    if (!staged[i].file) continue;
    const auto failed = [&](const std::error_code& code) { return std::unexpected(side_file_failure(sides[i], code)); };
    if (staged[i].file->in_place())
      if (auto written = write_all(staged[i].file->fd(), text_bytes(staged[i].text)); !written)
        return failed(written.error());
    if (auto committed = staged[i].file->commit(); !committed) return failed(committed.error());
  }
  return {};
}

std::expected<std::uint32_t, Error> place_code(const linker::LinkedImage& linked) {
  ZEQ_TRY_ASSIGN(const std::uint32_t end, linked_end(linked));
  return align_up(end, zeq21::CODE_ALIGNMENT);
}

std::expected<codegen::GeneratedProgram, Error> generate_code(std::uint32_t complete, std::uint32_t code_address) {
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
  if (end > zeq21::EXECUTABLE_END)
    return std::unexpected(make_error("generated program does not fit ZEQ21 executable memory"));
  return {};
}

std::expected<void, Error> add_tiles(package::Application& application, std::uint32_t count,
                                     const linker::LinkedImage& linked, std::uint32_t code_address,
                                     std::span<const std::uint8_t> generated) {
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
  binding.slices = {package::RegionSlice{0, zeq21::COMPLETION_ADDRESS, 0, 4}};
  application.outputs.push_back(std::move(binding));
}

void add_entry_point(package::Application& application) {
  application.entry_points.push_back(package::EntryPoint{std::string(ENTRY_POINT_NAME), 0, 0});
}

// The tile layout checks and the model: the code fits, every tile image is
// sound, and the package validates.
std::expected<package::Application, Error> assemble_package(std::uint32_t tiles, const linker::LinkedImage& linked,
                                                            std::uint32_t code_address,
                                                            const std::vector<std::uint8_t>& generated) {
  ZEQ_TRY(check_code_fits(code_address, generated.size()));
  package::Application application;
  ZEQ_TRY(add_tiles(application, tiles, linked, code_address, generated));
  add_completion_binding(application);
  add_entry_point(application);
  ZEQ_TRY(lift(application.validate()));
  return application;
}

// The package is written beside OUTPUT and put in place by one rename after
// the last byte (OutputFile), so OUTPUT always holds either its previous
// contents or a complete package, whatever stops the write.
std::expected<OutputFile, Error> create_output(const std::filesystem::path& path) {
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(io_failure("create " + path.string(), file.error()));
  return std::move(*file);
}

// The writer's error passes up as it is; it names the package through the sink.
std::expected<void, Error> write_package(const package::Application& application, OutputFile file,
                                         const std::filesystem::path& path) {
  package::FileSink sink(file.fd(), path.string());
  ZEQ_TRY(lift(application.write(sink)));
  if (auto committed = file.commit(); !committed)
    return std::unexpected(io_failure("commit " + path.string(), committed.error()));
  return {};
}

}  // namespace

std::expected<void, Error> check_tile_count(std::uint32_t tiles) {
  if (tiles == 0 || tiles % TILE_MULTIPLE != 0 || tiles > MAX_TILES)
    return std::unexpected(make_error("--tiles must be a nonzero multiple of 64 and at most 1472"));
  return {};
}

std::string format_summary(const BuildSummary& summary) {
  return fmt::format("package={} tiles={} entry=0x{:x} program=0x{:x} completion=0x{:x}", printable(summary.output),
                     summary.tiles, summary.entry, summary.code_address, zeq21::COMPLETION_ADDRESS);
}

linker::LinkOptions runtime_link_options() {
  linker::LinkOptions options;
  options.image_base = zeq21::IMAGE_BASE;
  options.regions = {{zeq21::RUNTIME_START, zeq21::EXECUTABLE_END}};
  options.entry_symbol = std::string(zeq21::ENTRY_SYMBOL);
  options.retained_symbols = {std::string(zeq21::COMPLETE_SYMBOL)};
  return options;
}

std::expected<BuildSummary, Error> build(const Arguments& arguments) {
  ZEQ_TRY(check_tile_count(arguments.tiles));
  ZEQ_TRY_ASSIGN(const std::filesystem::path source, pick_runtime_source(arguments));
  const auto sdk = toolchain::Toolchain::from_sdk(arguments.sdk);
  ZEQ_TRY(check_outputs_are_distinct(arguments, source, sdk));
  ZEQ_TRY_ASSIGN(const toolchain::CompiledKernel kernel, compile_runtime(sdk, source));
  ZEQ_TRY_ASSIGN(const linker::RecordedLink link, link_runtime(kernel.object.parsed));
  const linker::LinkedImage& linked = link.image;
  ZEQ_TRY_ASSIGN(const std::uint32_t code_address, place_code(linked));
  ZEQ_TRY_ASSIGN(const std::uint32_t complete, symbol(linked, zeq21::COMPLETE_SYMBOL));
  ZEQ_TRY_ASSIGN(const codegen::GeneratedProgram generated, generate_code(complete, code_address));
  ZEQ_TRY_ASSIGN(std::vector<StagedFile> side,
                 stage_side_files(arguments, source, kernel, link, code_address, generated.bytes.size()));

  auto application = assemble_package(arguments.tiles, linked, code_address, generated.bytes);
  if (!application) {
    ZEQ_TRY(commit_side_files(arguments, side));
    return std::unexpected(std::move(application.error()));
  }
  ZEQ_TRY_ASSIGN(OutputFile file, create_output(arguments.output));
  ZEQ_TRY(write_package(*application, std::move(file), arguments.output));
  ZEQ_TRY(commit_side_files(arguments, side));
  return BuildSummary{arguments.output.string(), arguments.tiles, linked.entry, code_address};
}

}  // namespace zeq::driver
