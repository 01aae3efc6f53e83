// The kernel cache, in the order a build meets it: the root, the key, the
// entry's paths, its record and the hit test, the lock, and the fill's
// staging directory and publication.
#include "toolchain/cache.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "support/bytes.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"
#include "support/file.hpp"
#include "support/output_file.hpp"
#include "toolchain/file.hpp"

namespace zeq::toolchain {
namespace {

using linker::io_error;

}  // namespace

// ---- The root

// Present-but-empty variables count as present: an empty ZEQ_KERNEL_CACHE puts
// entries in the working directory rather than falling through to the next rule.
CacheRoot kernel_cache_location() {
  if (const char* value = std::getenv("ZEQ_KERNEL_CACHE")) return {std::filesystem::path(value)};
  if (const char* value = std::getenv("XDG_CACHE_HOME")) return {std::filesystem::path(value) / "zeq-stack/kernels"};
  if (const char* value = std::getenv("HOME")) return {std::filesystem::path(value) / ".cache/zeq-stack/kernels"};
  return {temporary_directory() / "zeq-stack-kernels", CacheRootKind::SharedTemporary};
}

std::filesystem::path kernel_cache_root() { return kernel_cache_location().path; }

namespace {

enum class Presence { Missing, Present };

// lstat, not stat: a symbolic link in the root's place is refused rather than
// followed to wherever its owner pointed it.
ElfResult<Presence> check_shared_root(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return Presence::Missing;
    return std::unexpected(file_error("examine", path, errno));
  }
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(io_error(fmt::format("kernel cache root {} {}", path.string(), reason)));
  };
  if (S_ISLNK(status.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return refuse("is not a directory");
  if (status.st_uid != ::geteuid()) return refuse("belongs to another user");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("is writable by other users");
  return Presence::Present;
}

}  // namespace

ElfResult<void> check_cache_root(const CacheRoot& root) {
  if (root.kind != CacheRootKind::SharedTemporary) return {};
  ZEQ_TRY(check_shared_root(root.path));
  return {};
}

ElfResult<void> make_cache_root(const CacheRoot& root) {
  if (root.kind != CacheRootKind::SharedTemporary) return make_directories(root.path);
  ZEQ_TRY(make_directories(root.path.parent_path()));
  if (::mkdir(root.path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(file_error("create directory", root.path, errno));
  // Whoever created it, it is used only if it passes the check now.
  ZEQ_TRY_ASSIGN(const Presence presence, check_shared_root(root.path));
  if (presence == Presence::Missing) return std::unexpected(file_error("create directory", root.path, ENOENT));
  return {};
}

// ---- The key

// SHA-256 through Nettle: a plain context inside the object, with no library
// start-up and no allocation.
static_assert(std::tuple_size_v<Sha256Value> == SHA256_DIGEST_SIZE);

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (finished_ || bytes.empty()) return;
  sha256_update(&context_, bytes.size(), bytes.data());
}

void Sha256::update(std::string_view bytes) { update(text_bytes(bytes)); }

ElfResult<Sha256Value> Sha256::finish() {
  if (finished_) return std::unexpected(io_error("sha-256 digest failed"));
  finished_ = true;  // the context is spent
  Sha256Value value{};
  sha256_digest(&context_, value.size(), value.data());
  return value;
}

namespace {

// Bumped whenever the key's byte sequence changes, so old entries stop matching.
constexpr std::string_view KEY_PREFIX{"zeq-stack-kernel-cache-v1\0", 26};
constexpr std::string_view TERMINATOR{"\0", 1};
constexpr std::string_view DEFAULT_OPTIMISATION{"-O2\0", 4};

}  // namespace

ElfResult<void> hash_tool_identity(Sha256& digest, const std::filesystem::path& program) {
  std::error_code code;
  const std::filesystem::path canonical = std::filesystem::canonical(program, code);
  if (code) return std::unexpected(io_error(code));
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0) return std::unexpected(os_error(errno));
  if (status.st_size < 0) return std::unexpected(os_error(EOVERFLOW));

  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (status.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  }
  std::vector<std::uint8_t> fields;
  append_le<std::uint64_t>(fields, static_cast<std::uint64_t>(status.st_size));
  append_le<std::uint64_t>(fields, seconds);
  append_le<std::uint32_t>(fields, nanoseconds);
  digest.update(canonical.native());
  digest.update(fields);
  return {};
}

bool adds_default_optimisation(const std::vector<std::string>& flags) {
  for (const auto& flag : flags)
    if (flag.starts_with("-O")) return false;
  return true;
}

// The key is SHA-256, as 64 lower-case hex digits, over exactly:
//   "zeq-stack-kernel-cache-v1" 0
//   target 0
//   source file contents 0
//   "-O2" 0                       only when adds_default_optimisation(flags)
//   flag 0                        for each flag, in order
//   identity of kvsc, then of kvs-objdump (hash_tool_identity)
// Zero terminators keep ["-g", "x"] and ["-gx"] apart; the source path, the SDK
// root as written and the kernel name are deliberately not part of it.
ElfResult<std::string> cache_key(const Toolchain& tools, std::span<const std::uint8_t> source,
                                 const std::vector<std::string>& flags) {
  Sha256 digest;
  digest.update(KEY_PREFIX);
  digest.update(tools.target);
  digest.update(TERMINATOR);
  digest.update(source);
  digest.update(TERMINATOR);
  if (adds_default_optimisation(flags)) digest.update(DEFAULT_OPTIMISATION);
  for (const auto& flag : flags) {
    digest.update(flag);
    digest.update(TERMINATOR);
  }
  ZEQ_TRY(hash_tool_identity(digest, tools.kvsc));
  ZEQ_TRY(hash_tool_identity(digest, tools.kvs_objdump));
  ZEQ_TRY_ASSIGN(const Sha256Value value, digest.finish());
  return to_hex(value);
}

// ---- An entry

KernelArtifact artifact_in(const std::filesystem::path& directory) {
  return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

namespace {

// "<root>/<key><suffix>" for the entry <root>/<key>.
std::filesystem::path beside_entry(const KernelArtifact& entry, std::string_view suffix) {
  const std::filesystem::path directory = entry.gp.parent_path();
  std::filesystem::path name = directory.filename();
  name += suffix;
  return directory.parent_path() / name;
}

}  // namespace

std::filesystem::path entry_record_path(const KernelArtifact& entry) { return beside_entry(entry, ".record"); }
std::filesystem::path entry_lock_path(const KernelArtifact& entry) { return beside_entry(entry, ".lock"); }

// ---- The record

// The record is small text so that a user looking into the cache can read it
// and check a product with sha256sum:
//   zeq-stack-kernel-entry-v1
//   kernel.gp <size> <sha256>
//   kernel.o <size> <sha256>
//   kernel.json <size> <sha256>
// sizes in decimal bytes, digests as 64 lower-case hex digits, each line
// ending with a newline, nothing else. Parsing is strict: anything but the
// exact form format_record writes is no record at all.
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
  if (!gp) return std::unexpected(io_error(gp.error()));
  auto metadata = read_file(products.metadata);
  if (!metadata) return std::unexpected(io_error(metadata.error()));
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

// ---- The lock

// flock locks belong to the open file description: the descriptor is opened
// close-on-exec so the SDK programs never inherit (and prolong) the lock.
namespace {

// How long a busy lock is waited for before the wait is announced: 50 tries,
// 10 ms apart, half a second in all.
constexpr int QUIET_WAIT_ATTEMPTS = 50;
constexpr useconds_t QUIET_WAIT_STEP_US = 10'000;

}  // namespace

ElfResult<EntryLock> lock_entry(const KernelArtifact& entry) {
  const std::filesystem::path path = entry_lock_path(entry);
  ZEQ_TRY(make_directories(path.parent_path()));
  EntryLock lock;
  for (;;) {
    lock.file = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (lock.file) break;
    if (errno != EINTR) return std::unexpected(file_error("open lock file", path, errno));
  }
  // A holder that is quick (another build filling the entry) is waited for
  // in silence; one that takes longer (stopped, in a debugger, hung) gets
  // one line saying what this build waits for, and the wait goes on.
  for (int attempt = 0;; ++attempt) {
    if (::flock(lock.file.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(file_error("lock", path, errno));
    if (attempt == QUIET_WAIT_ATTEMPTS) break;
    ::usleep(QUIET_WAIT_STEP_US);
  }
  log_event(Level::Warn, "zeq_elf", "waiting for another build's lock on the kernel cache entry",
            {{"lock", path.string()}});
  while (::flock(lock.file.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(file_error("lock", path, errno));
  return lock;
}

// ---- Filling an entry

// rename(2) replaces a symbolic link rather than following it, so a link
// planted among an entry's products is simply replaced by the product.
namespace {

constexpr std::string_view STAGING_SUFFIX = "XXXXXX";

// The directory to list: an empty root means the working directory.
std::filesystem::path listable(const std::filesystem::path& root) { return root.empty() ? "." : root; }

// Staging directories of `key` that an earlier, dead build left behind.
void remove_abandoned(const std::filesystem::path& root, std::string_view key) {
  const std::string prefix = "." + std::string(key) + ".";
  std::error_code code;
  for (std::filesystem::directory_iterator it(listable(root), code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + STAGING_SUFFIX.size() && name.starts_with(prefix)) {
      std::error_code ignored;  // best effort: a straggling writer may still be adding files
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

ElfResult<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(file_error("rename " + from.string() + " to", to, errno));
  return {};
}

}  // namespace

ElfResult<Staging> Staging::create(const std::filesystem::path& root, std::string_view key) {
  remove_abandoned(root, key);
  std::string pattern = (root / ("." + std::string(key) + "." + std::string(STAGING_SUFFIX))).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(file_error("create directory", pattern, errno));
  return Staging(std::filesystem::path(pattern));
}

Staging::Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Staging::~Staging() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ElfResult<void> publish(const Staging& staging, const KernelArtifact& entry, const EntryRecord& record) {
  const KernelArtifact staged = staging.products();
  const std::filesystem::path record_path = entry_record_path(entry);
  const std::filesystem::path directory = entry.gp.parent_path();
  if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(file_error("create directory", directory, errno));
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(file_error("remove", record_path, errno));

  ZEQ_TRY(rename_into_place(staged.gp, entry.gp));
  ZEQ_TRY(rename_into_place(staged.object, entry.object));
  ZEQ_TRY(rename_into_place(staged.metadata, entry.metadata));

  const std::filesystem::path staged_record = staging.path() / "record";
  {
    ZEQ_TRY_ASSIGN(const UniqueFd file, create_file(staged_record));
    const std::string text = format_record(record);
    auto written = write_all(file.get(), text_bytes(text));
    if (!written) return std::unexpected(file_error("write", staged_record, written.error()));
  }
  return rename_into_place(staged_record, record_path);
}

}  // namespace zeq::toolchain
