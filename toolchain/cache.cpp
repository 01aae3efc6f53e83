// The kernel cache, in the order a build meets it: the root, the key, the
// entry's paths, its record and the hit test, the lock, the fill's staging
// directory and publication; then the cache as a whole.
#include "toolchain/cache.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include "support/bytes.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"
#include "support/file.hpp"
#include "support/input.hpp"
#include "support/output_file.hpp"
#include "support/printable.hpp"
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
  if (::mkdir(root.path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  // Whoever created it, it is used only if it passes the check now.
  ZEQ_TRY_ASSIGN(const Presence presence, check_shared_root(root.path));
  if (presence == Presence::Missing) return std::unexpected(os_error(ENOENT));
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

namespace {

// What follows the key in the names of the files beside an entry directory.
constexpr std::string_view RECORD_SUFFIX = ".record";
constexpr std::string_view LOCK_SUFFIX = ".lock";

}  // namespace

std::filesystem::path entry_directory(const CacheEntry& entry) { return entry.root / entry.key; }
std::filesystem::path entry_record_path(const CacheEntry& entry) {
  return entry.root / (entry.key + std::string(RECORD_SUFFIX));
}
std::filesystem::path entry_lock_path(const CacheEntry& entry) {
  return entry.root / (entry.key + std::string(LOCK_SUFFIX));
}
KernelArtifact entry_products(const CacheEntry& entry) { return artifact_in(entry_directory(entry)); }

KernelArtifact artifact_in(const std::filesystem::path& directory) {
  return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

bool is_cache_key(std::string_view text) {
  return text.size() == 2 * std::tuple_size_v<Sha256Value> &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ---- The record

// The record is small text, so that a user looking into the cache can read
// it and check a product with sha256sum:
//   zeq-stack-kernel-entry-v2
//   key <key>
//   source <path>
//   made <seconds>
//   kernel.gp <size> <sha256>
//   kernel.o <size> <sha256>
//   kernel.json <size> <sha256>
// <key> as cache_key writes it; <path> the absolute path of the source as
// printable() escapes it; <seconds> since the epoch and sizes in decimal
// bytes without leading zeros; digests as 64 lower-case hex digits; each line
// ends with a newline, and there is nothing else. Parsing is strict: anything
// but the exact form format_record writes is no record at all, so a record of
// another version is a miss.
namespace {

constexpr std::string_view HEADER = "zeq-stack-kernel-entry-v2";
constexpr std::size_t RECORD_LINES = 7;
// A record is a few hundred bytes and a path, which the system bounds at 4 KiB
// as given and twice that made absolute; escaped, each byte takes at most 4.
constexpr InputLimit RECORD_LIMIT{"kernel cache record", 64 * 1024};
// The products that are only hashed: far more than any SDK writes, and the
// bound past which a fill fails rather than keep them.
constexpr InputLimit GP_LIMIT{"compiler output", std::uint64_t{256} << 20};
constexpr InputLimit METADATA_LIMIT{"kernel metadata", std::uint64_t{64} << 20};

// Each product, in the record's order: its name in the entry and in the
// record, its bound, and where its path and its digest are kept.
struct Product {
  std::string_view name;
  const InputLimit& limit;
  std::filesystem::path KernelArtifact::*path;
  ProductDigest EntryRecord::*digest;
};
const Product PRODUCTS[] = {
    {"kernel.gp", GP_LIMIT, &KernelArtifact::gp, &EntryRecord::gp},
    {"kernel.o", KERNEL_OBJECT_LIMIT, &KernelArtifact::object, &EntryRecord::object},
    {"kernel.json", METADATA_LIMIT, &KernelArtifact::metadata, &EntryRecord::metadata},
};
// The one product that is read whole: the build links it.
const Product& OBJECT = PRODUCTS[1];
// The record as a fill writes it in its staging directory, before the rename.
constexpr std::string_view STAGED_RECORD = "record";

// The text after "<name> " on a line, or nullopt.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
  return line.substr(name.size() + 1);
}

// A decimal number and what follows it. Leading zeros pass here; the
// canonical spelling is checked once the whole record is read.
std::optional<std::uint64_t> number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// "<name> <size> <sha256>" with nothing after it.
std::optional<ProductDigest> parse_product(std::string_view line, std::string_view name) {
  auto text = field(line, name);
  if (!text) return std::nullopt;
  ProductDigest product;
  const auto size = number(*text);
  if (!size) return std::nullopt;
  product.size = *size;
  if (text->size() != 1 + 2 * product.sha256.size() || (*text)[0] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < product.sha256.size(); ++i) {
    const auto high = hex_digit_value((*text)[1 + 2 * i]);
    const auto low = hex_digit_value((*text)[2 + 2 * i]);
    if (!high || !low) return std::nullopt;
    product.sha256[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return product;
}

// The absolute path of the source, or the path as given when there is no
// working directory to make it absolute from.
std::string recorded_source(const std::filesystem::path& source) {
  std::error_code code;
  const std::filesystem::path absolute = std::filesystem::absolute(source, code);
  return printable((code ? source : absolute).string());
}

std::uint64_t seconds_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

EntryProblem problem(EntryFault fault, std::string message) { return EntryProblem{fault, std::move(message)}; }

// The product at `path` opened for the check, with its size checked against
// the record's before anything is read: a regular file (followed through
// symbolic links, as the entry's users follow them) of exactly the recorded
// size, which lies within the product's bound.
EntryResult<UniqueFd> open_product(const Product& product, const std::filesystem::path& path, std::uint64_t recorded) {
  if (recorded > product.limit.bytes)
    return std::unexpected(
        problem(EntryFault::WrongSize, fmt::format("the record says {} is {} bytes, more than a {} may hold ({})",
                                                   product.name, recorded, product.limit.what, product.limit.bytes)));
  // O_NONBLOCK: a FIFO in a product's place must not stall the hit test.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT)
      return std::unexpected(problem(EntryFault::MissingProduct, fmt::format("{} is missing", product.name)));
    return std::unexpected(
        problem(EntryFault::Unreadable, fmt::format("{} cannot be opened: {}", product.name, std::strerror(error))));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return std::unexpected(
        problem(EntryFault::Unreadable, fmt::format("{} cannot be examined: {}", product.name, std::strerror(errno))));
  if (!S_ISREG(status.st_mode))
    return std::unexpected(problem(EntryFault::NotAFile, fmt::format("{} is not a regular file", product.name)));
  if (static_cast<std::uint64_t>(status.st_size) != recorded)
    return std::unexpected(problem(EntryFault::WrongSize, fmt::format("{} is {} bytes, its record says {}",
                                                                      product.name, status.st_size, recorded)));
  return fd;
}

// The digest of what was read of a product, against the record's.
EntryResult<void> compare(const Product& product, const ProductDigest& recorded, std::uint64_t size,
                          const Sha256Value& digest) {
  if (size != recorded.size)
    return std::unexpected(
        problem(EntryFault::WrongSize, fmt::format("{} changed size while it was read", product.name)));
  if (digest != recorded.sha256)
    return std::unexpected(
        problem(EntryFault::WrongContents, fmt::format("{} does not match its record's digest", product.name)));
  return {};
}

EntryProblem read_problem(const Product& product, const InputError& error) {
  return problem(EntryFault::Unreadable, fmt::format("{} cannot be read: {}", product.name, error.message()));
}

// A product that is only hashed, streamed through the digest.
EntryResult<void> check_hashed(const Product& product, const std::filesystem::path& path,
                               const ProductDigest& recorded) {
  ZEQ_TRY_ASSIGN(const UniqueFd fd, open_product(product, path, recorded.size));
  Sha256 digest;
  const InputLimit limit{product.limit.what, recorded.size};
  auto size =
      stream_input(fd.get(), path.string(), limit, [&](std::span<const std::uint8_t> piece) { digest.update(piece); });
  if (!size) return std::unexpected(read_problem(product, size.error()));
  const auto value = digest.finish();
  if (!value) return std::unexpected(problem(EntryFault::Unreadable, value.error().message));
  return compare(product, recorded, *size, *value);
}

// The object, read whole (it is what the build links) and hashed.
EntryResult<std::vector<std::uint8_t>> read_checked_object(const Product& product, const std::filesystem::path& path,
                                                           const ProductDigest& recorded) {
  ZEQ_TRY_ASSIGN(const UniqueFd fd, open_product(product, path, recorded.size));
  const InputLimit limit{product.limit.what, recorded.size};
  auto bytes = read_input(fd.get(), path.string(), limit);
  if (!bytes) return std::unexpected(read_problem(product, bytes.error()));
  Sha256 digest;
  digest.update(*bytes);
  const auto value = digest.finish();
  if (!value) return std::unexpected(problem(EntryFault::Unreadable, value.error().message));
  ZEQ_TRY(compare(product, recorded, bytes->size(), *value));
  return std::move(*bytes);
}

// The digest of a product as a fill made it, hashed as it is read under its bound.
ElfResult<ProductDigest> digest_product(const Product& product, const std::filesystem::path& path) {
  Sha256 digest;
  auto size = stream_input(path, product.limit, [&](std::span<const std::uint8_t> piece) { digest.update(piece); });
  if (!size) return std::unexpected(io_error(size.error().message()));
  ZEQ_TRY_ASSIGN(const Sha256Value value, digest.finish());
  return ProductDigest{*size, value};
}

}  // namespace

std::string format_record(const EntryRecord& record) {
  std::string text = fmt::format("{}\nkey {}\nsource {}\nmade {}\n", HEADER, record.key, record.source, record.made);
  for (const Product& product : PRODUCTS) {
    const ProductDigest& digest = record.*product.digest;
    text += fmt::format("{} {} {}\n", product.name, digest.size, to_hex(digest.sha256));
  }
  return text;
}

std::optional<EntryRecord> parse_record(std::string_view text) {
  const std::string_view original = text;
  std::array<std::string_view, RECORD_LINES> lines;
  for (auto& line : lines) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
  }
  if (!text.empty() || lines[0] != HEADER) return std::nullopt;
  EntryRecord record;
  const auto key = field(lines[1], "key");
  const auto source = field(lines[2], "source");
  auto made = field(lines[3], "made");
  if (!key || !is_cache_key(*key) || !source || !unescape_printable(*source) || !made) return std::nullopt;
  const auto seconds = number(*made);
  if (!seconds || !made->empty()) return std::nullopt;
  record.key = *key;
  record.source = *source;
  record.made = *seconds;
  for (std::size_t line = 0; line < std::size(PRODUCTS); ++line) {
    const Product& product = PRODUCTS[line];
    const auto digest = parse_product(lines[4 + line], product.name);
    if (!digest) return std::nullopt;
    record.*product.digest = *digest;
  }
  // Only the canonical spelling counts (no leading zeros or signs in numbers).
  if (format_record(record) != original) return std::nullopt;
  return record;
}

ElfResult<EntryRecord> describe_products(const CacheEntry& entry, const std::filesystem::path& source,
                                         const KernelArtifact& products, std::span<const std::uint8_t> object) {
  EntryRecord record;
  record.key = entry.key;
  record.source = recorded_source(source);
  record.made = seconds_now();
  Sha256 digest;
  digest.update(object);
  ZEQ_TRY_ASSIGN(const Sha256Value value, digest.finish());
  record.object = ProductDigest{object.size(), value};
  for (const Product& product : PRODUCTS) {
    if (&product == &OBJECT) continue;
    ZEQ_TRY_ASSIGN(record.*product.digest, digest_product(product, products.*product.path));
  }
  return record;
}

// ---- Checking an entry

EntryResult<EntryRecord> read_record(const CacheEntry& entry) {
  const std::filesystem::path path = entry_record_path(entry);
  // O_NOFOLLOW: the record is only ever a file that a fill renamed into place.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(problem(EntryFault::NoRecord, "no record"));
    return std::unexpected(
        problem(EntryFault::BadRecord, fmt::format("the record cannot be opened: {}", std::strerror(errno))));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::unexpected(problem(EntryFault::BadRecord, "the record is not a regular file"));
  const auto text = read_input(fd.get(), path.string(), RECORD_LIMIT);
  if (!text)
    return std::unexpected(
        problem(EntryFault::BadRecord, fmt::format("the record cannot be read: {}", text.error().message())));
  auto record = parse_record(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!record) return std::unexpected(problem(EntryFault::BadRecord, "the record is not one this version writes"));
  if (record->key != entry.key)
    return std::unexpected(
        problem(EntryFault::OtherKey, fmt::format("the record was made for the key {}", record->key)));
  return std::move(*record);
}

EntryResult<KernelObject> check_entry(const CacheEntry& entry) {
  ZEQ_TRY_ASSIGN(const EntryRecord record, read_record(entry));
  struct stat status {};
  if (::lstat(entry_directory(entry).c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
    return std::unexpected(problem(EntryFault::NotAFile, "the entry is not a directory"));
  const KernelArtifact products = entry_products(entry);
  // The object first, as it is the one product the build reads.
  ZEQ_TRY_ASSIGN(std::vector<std::uint8_t> object, read_checked_object(OBJECT, products.object, record.object));
  for (const Product& product : PRODUCTS) {
    if (&product == &OBJECT) continue;
    ZEQ_TRY(check_hashed(product, products.*product.path, record.*product.digest));
  }
  auto inspected = inspect_kernel_object(std::move(object));
  if (!inspected)
    return std::unexpected(problem(EntryFault::BadObject, "kernel.o fails inspection: " + inspected.error().display()));
  return std::move(*inspected);
}

// ---- The lock

// flock locks belong to the open file description: the descriptor is opened
// close-on-exec so the SDK programs never inherit (and prolong) the lock. An
// entry's removal unlinks its lock file while holding the lock, so a lock
// counts only once the file it was taken on is still the one at the path;
// otherwise the path is opened and locked again.
namespace {

// How long a busy lock is waited for before the wait is announced: 50 tries,
// 10 ms apart, half a second in all.
constexpr int QUIET_WAIT_ATTEMPTS = 50;
constexpr useconds_t QUIET_WAIT_STEP_US = 10'000;

enum class LockWait { Block, Try };

ElfResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  for (;;) {
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file) return file;
    if (errno != EINTR) return std::unexpected(file_error("open lock file", path, errno));
  }
}

// flock with EINTR retried: true when taken, false when busy (LOCK_NB only).
ElfResult<bool> take(int fd, int operation, const std::filesystem::path& path) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && (operation & LOCK_NB) != 0) return false;
    return std::unexpected(file_error("lock", path, errno));
  }
}

// True when `fd` is still the file at `path`.
bool still_linked(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The locked file; with LockWait::Try, no file while another process holds it.
ElfResult<UniqueFd> acquire(const CacheEntry& entry, LockWait wait) {
  const std::filesystem::path path = entry_lock_path(entry);
  for (;;) {
    ZEQ_TRY_ASSIGN(UniqueFd file, open_lock_file(path));
    bool taken = false;
    if (wait == LockWait::Try) {
      ZEQ_TRY_ASSIGN(taken, take(file.get(), LOCK_EX | LOCK_NB, path));
      if (!taken) return UniqueFd();
    } else {
      // A holder that is quick (another build filling the entry) is waited
      // for in silence; one that takes longer (stopped, in a debugger, hung)
      // gets one line saying what this build waits for, and the wait goes on.
      for (int attempt = 0; !taken && attempt <= QUIET_WAIT_ATTEMPTS; ++attempt) {
        ZEQ_TRY_ASSIGN(taken, take(file.get(), LOCK_EX | LOCK_NB, path));
        if (!taken && attempt < QUIET_WAIT_ATTEMPTS) ::usleep(QUIET_WAIT_STEP_US);
      }
      if (!taken) {
        log_event(Level::Warn, "zeq_elf", "waiting for another build's lock on the kernel cache entry",
                  {{"lock", path.string()}});
        ZEQ_TRY(take(file.get(), LOCK_EX, path));
      }
    }
    if (still_linked(file.get(), path)) return file;
  }
}

}  // namespace

ElfResult<EntryLock> lock_entry(const CacheEntry& entry) {
  ZEQ_TRY(make_directories(entry.root));
  ZEQ_TRY_ASSIGN(UniqueFd file, acquire(entry, LockWait::Block));
  return EntryLock{std::move(file)};
}

ElfResult<std::optional<EntryLock>> try_lock_entry(const CacheEntry& entry) {
  ZEQ_TRY_ASSIGN(UniqueFd file, acquire(entry, LockWait::Try));
  if (!file) return std::nullopt;
  return std::optional<EntryLock>(EntryLock{std::move(file)});
}

// ---- Filling an entry

// rename(2) replaces a symbolic link rather than following it, so a link
// planted among an entry's products is simply replaced by the product.
namespace {

constexpr std::string_view STAGING_SUFFIX = "XXXXXX";

// The directory to list: an empty root means the working directory.
std::filesystem::path listable(const std::filesystem::path& root) { return root.empty() ? "." : root; }

// The key of a staging directory's name ".<key>.XXXXXX", or nullopt.
std::optional<std::string> staging_key(std::string_view name) {
  const std::size_t key_size = 2 * std::tuple_size_v<Sha256Value>;
  if (name.size() != 1 + key_size + 1 + STAGING_SUFFIX.size() || name[0] != '.' || name[1 + key_size] != '.')
    return std::nullopt;
  const std::string_view key = name.substr(1, key_size);
  if (!is_cache_key(key)) return std::nullopt;
  return std::string(key);
}

// The one removal of a staging directory. Best effort: a straggling writer
// may still be adding files.
bool remove_staging(const std::filesystem::path& path) {
  std::error_code code;
  std::filesystem::remove_all(path, code);
  return !code;
}

// Removes whatever is at `path` unless it is a regular file or a symbolic
// link, which rename replaces: a directory there would stop it.
ElfResult<void> clear_for_rename(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  std::error_code code;
  std::filesystem::remove_all(path, code);
  if (code) return std::unexpected(file_error("remove", path, code));
  return {};
}

ElfResult<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  ZEQ_TRY(clear_for_rename(to));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(file_error("rename " + from.string() + " to", to, errno));
  return {};
}

// The entry directory, made when missing; anything else in its place (a
// file, a symbolic link) is removed first, so that nothing is ever written
// through it.
ElfResult<void> make_entry_directory(const std::filesystem::path& directory) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    if (::unlink(directory.c_str()) != 0) return std::unexpected(file_error("remove", directory, errno));
  }
  if (::mkdir(directory.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

// The lock is not used, only asked for: the proof that the caller holds it.
ElfResult<Staging> Staging::create(const CacheEntry& entry, const EntryLock& /*held*/) {
  remove_abandoned_staging(entry.root, &entry);
  std::string pattern = (entry.root / ("." + entry.key + "." + std::string(STAGING_SUFFIX))).string();
  // Made and registered at once: an interruption in between would leave it.
  const DeferInterrupts deferred;
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error(errno));
  const std::filesystem::path path(pattern);
  auto cleanup =
      InterruptCleanup::directory(path, {PRODUCTS[0].name, PRODUCTS[1].name, PRODUCTS[2].name, STAGED_RECORD});
  if (!cleanup) {
    remove_staging(path);
    return std::unexpected(file_error("register", path, cleanup.error()));
  }
  return Staging(path, std::move(*cleanup));
}

Staging::Staging(std::filesystem::path path, InterruptCleanup cleanup) : path_(std::move(path)) {
  cleanups_.push_back(std::move(cleanup));
}

Staging::Staging(Staging&& other) noexcept
    : path_(std::exchange(other.path_, {})), cleanups_(std::move(other.cleanups_)) {}

ElfResult<std::filesystem::path> Staging::make_directory(const std::string& name, const std::filesystem::path& file) {
  const std::filesystem::path directory = path_ / name;
  const DeferInterrupts deferred;
  ZEQ_TRY(make_directories(directory));
  auto cleanup = InterruptCleanup::directory(directory, {file.string()});
  if (!cleanup) return std::unexpected(file_error("register", directory, cleanup.error()));
  cleanups_.push_back(std::move(*cleanup));
  return directory / file;
}

Staging::~Staging() {
  if (!path_.empty()) remove_staging(path_);
}

ElfResult<void> publish(const Staging& staging, const CacheEntry& entry, const EntryRecord& record) {
  const KernelArtifact staged = staging.products();
  const KernelArtifact products = entry_products(entry);
  const std::filesystem::path record_path = entry_record_path(entry);
  ZEQ_TRY(clear_for_rename(record_path));
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(file_error("remove", record_path, errno));
  ZEQ_TRY(make_entry_directory(entry_directory(entry)));

  ZEQ_TRY(rename_into_place(staged.gp, products.gp));
  ZEQ_TRY(rename_into_place(staged.object, products.object));
  ZEQ_TRY(rename_into_place(staged.metadata, products.metadata));

  const std::filesystem::path staged_record = staging.path() / STAGED_RECORD;
  {
    ZEQ_TRY_ASSIGN(const UniqueFd file, create_file(staged_record));
    const std::string text = format_record(record);
    auto written = write_all(file.get(), text_bytes(text));
    if (!written) return std::unexpected(file_error("write", staged_record, written.error()));
  }
  return rename_into_place(staged_record, record_path);
}

// ---- The cache as a whole

ElfResult<CacheContents> list_cache(const std::filesystem::path& root) {
  CacheContents contents;
  std::set<std::string> keys;
  std::error_code code;
  std::filesystem::directory_iterator it(listable(root), code);
  if (code == std::errc::no_such_file_or_directory) return contents;
  for (const std::filesystem::directory_iterator end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    if (auto key = staging_key(name)) {
      contents.staging.push_back(StagingDirectory{root / name, std::move(*key)});
      continue;
    }
    std::string_view key = name;
    for (const std::string_view suffix : {RECORD_SUFFIX, LOCK_SUFFIX})
      if (key.ends_with(suffix)) key.remove_suffix(suffix.size());
    if (is_cache_key(key)) keys.emplace(key);
  }
  if (code) return std::unexpected(file_error("list", listable(root), code));
  contents.keys.assign(keys.begin(), keys.end());
  std::sort(contents.staging.begin(), contents.staging.end(),
            [](const StagingDirectory& a, const StagingDirectory& b) { return a.path < b.path; });
  return contents;
}

std::size_t remove_abandoned_staging(const std::filesystem::path& root, const CacheEntry* held) {
  const auto contents = list_cache(root);
  if (!contents) return 0;
  std::size_t removed = 0;
  for (const StagingDirectory& staging : contents->staging) {
    if (held && staging.key == held->key) {
      removed += remove_staging(staging.path) ? 1 : 0;
      continue;
    }
    // A free lock: the build that made the directory is gone.
    const auto lock = try_lock_entry(CacheEntry{root, staging.key});
    if (lock && *lock) removed += remove_staging(staging.path) ? 1 : 0;
  }
  return removed;
}

ElfResult<void> remove_entry(const CacheEntry& entry, EntryLock lock) {
  const std::filesystem::path record = entry_record_path(entry);
  const std::filesystem::path directory = entry_directory(entry);
  for (const auto& path : {record, directory}) {
    std::error_code code;
    std::filesystem::remove_all(path, code);
    if (code) return std::unexpected(file_error("remove", path, code));
  }
  const std::filesystem::path lock_path = entry_lock_path(entry);
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(file_error("remove", lock_path, errno));
  lock.file.reset();
  return {};
}

// ---- Use

void mark_used(const CacheEntry& entry) {
  // atime untouched, mtime now; a failure (EROFS, EACCES) leaves the old mark.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, entry_record_path(entry).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

namespace {

// The bytes of the regular files at or under `path`, or nullopt when nothing
// is there. Symbolic links are not followed (they count nothing).
ElfResult<std::optional<std::uint64_t>> tree_bytes(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(file_error("examine", path, errno));
  }
  const auto add = [&](std::uint64_t& total, off_t size) -> ElfResult<void> {
    if (size < 0 || __builtin_add_overflow(total, static_cast<std::uint64_t>(size), &total))
      return std::unexpected(io_error(fmt::format("size of kernel cache entry {} overflows", path.string())));
    return {};
  };
  std::uint64_t total = 0;
  if (S_ISREG(status.st_mode)) ZEQ_TRY(add(total, status.st_size));
  if (!S_ISDIR(status.st_mode)) return total;
  std::error_code code;
  std::filesystem::recursive_directory_iterator it(path, code);
  for (const std::filesystem::recursive_directory_iterator end; !code && it != end; it.increment(code)) {
    struct stat file {};
    if (::lstat(it->path().c_str(), &file) == 0 && S_ISREG(file.st_mode)) ZEQ_TRY(add(total, file.st_size));
  }
  if (code) return std::unexpected(file_error("list", path, code));
  return total;
}

}  // namespace

ElfResult<std::optional<EntryUsage>> entry_usage(const CacheEntry& entry) {
  const std::filesystem::path record = entry_record_path(entry);
  const std::filesystem::path directory = entry_directory(entry);
  ZEQ_TRY_ASSIGN(const auto record_bytes, tree_bytes(record));
  ZEQ_TRY_ASSIGN(const auto directory_bytes, tree_bytes(directory));
  if (!record_bytes && !directory_bytes) return std::nullopt;
  EntryUsage usage;
  if (__builtin_add_overflow(record_bytes.value_or(0), directory_bytes.value_or(0), &usage.bytes))
    return std::unexpected(io_error(fmt::format("size of kernel cache entry {} overflows", directory.string())));
  // The mark of use is on the record; an entry without one was last used
  // when its directory last changed.
  struct stat status {};
  const std::filesystem::path& marked = record_bytes ? record : directory;
  if (::lstat(marked.c_str(), &status) != 0) return std::unexpected(file_error("examine", marked, errno));
  usage.last_used = status.st_mtim.tv_sec;
  return usage;
}

}  // namespace zeq::toolchain
