// The record is small text so that a user looking into the cache can read it
// and check a product with sha256sum. Parsing is strict: anything but the
// exact form format_record writes is no record at all.
#include "toolchain/entry_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <span>
#include <vector>

#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "toolchain/inspect.hpp"

namespace zeq::toolchain {
namespace {

constexpr std::string_view HEADER = "zeq-stack-kernel-entry-v1";
// A record is about 300 bytes; anything much larger is not one.
constexpr std::size_t RECORD_LIMIT = 4096;

ElfResult<ProductDigest> digest_of(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes);
  ZEQ_TRY_ASSIGN(const Sha256Value value, digest.finish());
  return ProductDigest{bytes.size(), value};
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// "<name> <size> <sha256>" with nothing after it.
std::optional<ProductDigest> parse_line(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
  line.remove_prefix(name.size() + 1);
  ProductDigest product;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), product.size);
  if (error != std::errc() || end == line.data()) return std::nullopt;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  if (line.size() != 1 + 2 * product.sha256.size() || line[0] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < product.sha256.size(); ++i) {
    const auto high = hex_digit(line[1 + 2 * i]);
    const auto low = hex_digit(line[2 + 2 * i]);
    if (!high || !low) return std::nullopt;
    product.sha256[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return product;
}

// Reads a product no larger than its recorded size, following symbolic links
// as the entry's users do. nullopt when it is not a regular file of exactly
// that size, cannot be read, or grew while it was read.
std::optional<std::vector<std::uint8_t>> read_product(const std::filesystem::path& path, std::uint64_t size) {
  // O_NONBLOCK: a FIFO in a product's place must not stall the hit test.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) != size || size > SIZE_MAX)
    return std::nullopt;
  auto bytes = read_all(fd.get(), static_cast<std::size_t>(size));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

bool product_matches(const std::filesystem::path& path, const ProductDigest& expected,
                     std::vector<std::uint8_t>* contents = nullptr) {
  auto bytes = read_product(path, expected.size);
  if (!bytes) return false;
  auto digest = digest_of(*bytes);
  if (!digest || *digest != expected) return false;
  if (contents) *contents = std::move(*bytes);
  return true;
}

}  // namespace

std::filesystem::path entry_record_path(const KernelArtifact& entry) {
  const std::filesystem::path directory = entry.gp.parent_path();
  std::filesystem::path name = directory.filename();
  name += ".record";
  return directory.parent_path() / name;
}

std::string format_record(const EntryRecord& record) {
  std::string text = fmt::format("{}\n", HEADER);
  const auto line = [&](std::string_view name, const ProductDigest& product) {
    text += fmt::format("{} {} {}\n", name, product.size, to_hex(product.sha256));
  };
  line("kernel.gp", record.gp);
  line("kernel.o", record.object);
  line("kernel.json", record.metadata);
  return text;
}

std::optional<EntryRecord> parse_record(std::string_view text) {
  const std::string_view original = text;
  std::array<std::string_view, 4> lines;
  for (auto& line : lines) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
  }
  if (!text.empty() || lines[0] != HEADER) return std::nullopt;
  const auto gp = parse_line(lines[1], "kernel.gp");
  const auto object = parse_line(lines[2], "kernel.o");
  const auto metadata = parse_line(lines[3], "kernel.json");
  if (!gp || !object || !metadata) return std::nullopt;
  EntryRecord record{*gp, *object, *metadata};
  // Only the canonical spelling counts (no leading zeros or signs in sizes).
  if (format_record(record) != original) return std::nullopt;
  return record;
}

ElfResult<EntryRecord> describe_products(const KernelArtifact& products, std::span<const std::uint8_t> object) {
  auto gp = read_file(products.gp);
  if (!gp) return std::unexpected(linker::io_error(gp.error()));
  auto metadata = read_file(products.metadata);
  if (!metadata) return std::unexpected(linker::io_error(metadata.error()));
  EntryRecord record;
  ZEQ_TRY_ASSIGN(record.gp, digest_of(*gp));
  ZEQ_TRY_ASSIGN(record.object, digest_of(object));
  ZEQ_TRY_ASSIGN(record.metadata, digest_of(*metadata));
  return record;
}

std::optional<KernelObject> matching_object(const KernelArtifact& entry) {
  // O_NOFOLLOW: the record is only ever a file that a fill renamed into place.
  const UniqueFd fd(::open(entry_record_path(entry).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto text = read_all(fd.get(), RECORD_LIMIT);
  if (!text) return std::nullopt;
  const auto record = parse_record(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!record) return std::nullopt;
  // The object first, as it is the one product the build reads.
  std::vector<std::uint8_t> object;
  if (!product_matches(entry.object, record->object, &object) || !product_matches(entry.metadata, record->metadata) ||
      !product_matches(entry.gp, record->gp))
    return std::nullopt;
  auto inspected = inspect_kernel_object(std::move(object));
  if (!inspected) return std::nullopt;
  return std::move(*inspected);
}

}  // namespace zeq::toolchain
