// The build runs as a flat list of steps; the first failure ends it. Only the
// steps that touch files add a context line of their own (compile, which also
// reads the kernel object, create for the package, write map, write symbols
// file); every other error passes up as the stage reported it.
#include "driver/build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The files a build writes, in the order it writes them: the package, then
// the map and the symbols file when they are asked for. Each name is
// resolved once, before any work, and everything after (the checks, the
// opening, the commit) works from that resolution. "-" for the map or the
// symbols file is standard output.
enum class OutputKind { Package, Map, Symbols };

struct Output {
  OutputKind kind;
  std::string_view what;       // how the distinctness checks name it
  std::filesystem::path name;  // as the user wrote it
  std::string context;         // the context line of every failure to write it
  std::expected<Destination, std::error_code> destination;
};

Output side_output(OutputKind kind, std::string_view what, const std::filesystem::path& name) {
  if (name == "-") return Output{kind, what, name, "write standard output", standard_output()};
  return Output{kind, what, name, fmt::format("write {} {}", what, name.string()), resolve_destination(name)};
}

std::vector<Output> plan_outputs(const Arguments& arguments) {
  std::vector<Output> outputs;
  // Every failure to create or put the package in place is the one step
  // "create {path}"; what the package writer reports passes up as it is.
  outputs.push_back(Output{OutputKind::Package, "output", arguments.output, "create " + arguments.output.string(),
                           resolve_destination(arguments.output)});
  if (arguments.map) outputs.push_back(side_output(OutputKind::Map, "map", *arguments.map));
  if (arguments.symbols) outputs.push_back(side_output(OutputKind::Symbols, "symbols file", *arguments.symbols));
  return outputs;
}

// Two destinations are one file: the same file where both exist (links
// followed), otherwise the same place as the kernel resolves them for the
// write (links followed, dangling ones included, and ".." taken after the
// link before it). Only regular files count: writing a map and a package to
// one terminal or /dev/null destroys nothing.
bool same_file(const Destination& a, const Destination& b) {
  if (a.file && b.file)
    return S_ISREG(a.file->st_mode) && a.file->st_dev == b.file->st_dev && a.file->st_ino == b.file->st_ino;
  if (a.file || b.file) return false;
  return a.path == b.path;
}

// Standard output carries the summary line: a package written there would
// have the line glued to it, or (a file opened for appending) be lost under
// it. Named as a descriptor, or the same file, pipe or socket; a terminal or
// /dev/null named as such is written to and destroys nothing.
bool is_standard_output(const Destination& destination) {
  if (destination.kind == DestinationKind::Descriptor && destination.descriptor == STDOUT_FILENO) return true;
  struct stat output {};
  if (!destination.file || ::fstat(STDOUT_FILENO, &output) != 0) return false;
  return output.st_dev == destination.file->st_dev && output.st_ino == destination.file->st_ino &&
         !S_ISCHR(destination.file->st_mode);
}

// Before any work: a file the build writes must not be one it reads (the
// runtime source, the SDK's two programs), nor another file it writes, or
// the build would destroy its input or its output. A name that cannot be
// resolved clashes with nothing; writing it fails and says why.
std::expected<void, Error> check_outputs_are_distinct(const std::vector<Output>& outputs,
                                                      const std::filesystem::path& source,
                                                      const toolchain::Toolchain& sdk) {
  struct Input {
    std::string_view what;
    const std::filesystem::path& name;
    std::expected<Destination, std::error_code> destination;
  };
  const Input inputs[] = {{"runtime source", source, resolve_destination(source)},
                          {"SDK compiler", sdk.kvsc, resolve_destination(sdk.kvsc)},
                          {"SDK object-dump tool", sdk.kvs_objdump, resolve_destination(sdk.kvs_objdump)}};
  const Output& package = outputs.front();
  if (package.destination && is_standard_output(*package.destination))
    return std::unexpected(
        make_error(fmt::format("output {} is standard output, where the summary line goes", package.name.string())));
  // Standard output asked for as "-" takes the map and the symbols file one after the other.
  const auto compared = [](const Output& output) {
    return output.destination && output.destination->kind != DestinationKind::StandardOutput;
  };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Output& output = outputs[i];
    if (!compared(output)) continue;
    const auto clash = [&](std::string_view other, const std::filesystem::path& other_name) {
      return std::unexpected(
          make_error(fmt::format("{} {} is the {} {}", output.what, output.name.string(), other, other_name.string())));
    };
    for (const Input& input : inputs)
      if (input.destination && same_file(*output.destination, *input.destination)) return clash(input.what, input.name);
    for (std::size_t j = 0; j < i; ++j)
      if (compared(outputs[j]) && same_file(*output.destination, *outputs[j].destination))
        return clash(outputs[j].what, outputs[j].name);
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

// With its record, which the map and the symbols file print.
std::expected<linker::LinkedImage, Error> link_runtime(const linker::Object& object) {
  linker::LinkOptions options = runtime_link_options();
  options.recording = linker::Recording::On;
  return lift(linker::link(std::span<const linker::Object>(&object, 1), options));
}

// The text of the map and of the symbols file, for the outputs that ask for
// them, both made from the link's record.
std::vector<std::string> side_file_texts(const Arguments& arguments, const std::vector<Output>& outputs,
                                         const std::filesystem::path& source, const toolchain::CompiledKernel& kernel,
                                         const linker::LinkedImage& link, std::uint32_t code_address,
                                         std::size_t code_size) {
  std::vector<std::string> texts(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].kind == OutputKind::Package) continue;
    std::string& text = texts[i];
    if (outputs[i].kind == OutputKind::Map) {
      const MapObject objects[] = {
          {kernel.storage == toolchain::KernelStorage::Cached ? std::optional(kernel.artifact.object) : std::nullopt,
           source}};
      text = format_link_map(link, objects, TileLayout{arguments.tiles, code_address, code_size});
    } else {
      text = format_symbols(link.record.symbols);
    }
  }
  return texts;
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

// Every output is made, written and put in place by the same three steps,
// whatever its destination: all are opened, then each is written in list
// order, then all are committed together (commit_outputs), so that a
// package always has the map and the symbols file of its own build beside
// it. A replaced file (support/output_file.hpp) shows nothing before the
// commit, and none shows if any write fails; what goes through a
// descriptor, a FIFO or standard output shows as it is written, which is
// only after the outputs before it were written in full: a map on standard
// error or standard output never describes a package that failed to be
// written. The package writer's error passes up as it is, naming the
// package through the sink.
std::expected<void, Error> write_outputs(std::span<const Output> outputs, const package::Application* application,
                                         std::span<const std::string> texts) {
  std::vector<OutputFile> files;
  for (const Output& output : outputs) {
    auto file = output.destination
                    ? OutputFile::create(*output.destination)
                    : std::expected<OutputFile, std::error_code>(std::unexpect, output.destination.error());
    if (!file) return std::unexpected(io_failure(output.context, file.error()));
    files.push_back(std::move(*file));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].kind == OutputKind::Package) {
      package::FileSink sink(files[i].fd(), outputs[i].name.string());
      ZEQ_TRY(lift(application->write(sink)));
    } else if (auto written = write_all(files[i].fd(), text_bytes(texts[i])); !written) {
      return std::unexpected(io_failure(outputs[i].context, written.error()));
    }
  }
  if (auto committed = commit_outputs(files); !committed)
    return std::unexpected(io_failure(outputs[committed.error().index].context, committed.error().error));
  return {};
}

}  // namespace

std::expected<void, Error> check_tile_count(std::uint32_t tiles) {
  if (tiles == 0 || tiles % TILE_MULTIPLE != 0 || tiles > MAX_TILES)
    return std::unexpected(
        make_error(fmt::format("--tiles must be a nonzero multiple of {} and at most {}", TILE_MULTIPLE, MAX_TILES)));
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
  std::vector<Output> outputs = plan_outputs(arguments);
  ZEQ_TRY(check_outputs_are_distinct(outputs, source, sdk));
  ZEQ_TRY_ASSIGN(const toolchain::CompiledKernel kernel, compile_runtime(sdk, source));
  ZEQ_TRY_ASSIGN(const linker::LinkedImage linked, link_runtime(kernel.object.parsed));
  ZEQ_TRY_ASSIGN(const std::uint32_t code_address, place_code(linked));
  ZEQ_TRY_ASSIGN(const std::uint32_t complete, symbol(linked, zeq21::COMPLETE_SYMBOL));
  ZEQ_TRY_ASSIGN(const codegen::GeneratedProgram generated, generate_code(complete, code_address));
  const std::vector<std::string> texts =
      side_file_texts(arguments, outputs, source, kernel, linked, code_address, generated.bytes.size());

  auto application = assemble_package(arguments.tiles, linked, code_address, generated.bytes);
  if (!application) {
    // A build stopped by the tile layout checks still writes its map and
    // symbols file, to show why; the package comes first in the list.
    ZEQ_TRY(write_outputs(std::span(outputs).subspan(1), nullptr, std::span(texts).subspan(1)));
    return std::unexpected(std::move(application.error()));
  }
  ZEQ_TRY(write_outputs(outputs, &*application, texts));
  return BuildSummary{arguments.output.string(), arguments.tiles, linked.entry, code_address};
}

}  // namespace zeq::driver
