// rename(2) replaces a symbolic link rather than following it, so a link
// planted among an entry's products is simply replaced by the product.
#include "toolchain/staging.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/output_file.hpp"
#include "toolchain/os_error.hpp"
#include "toolchain/process.hpp"

namespace zeq::toolchain {
namespace {

// mkdtemp needs a name ending in these six X's and overwrites them; remove_abandoned relies on the
// length staying the same.
constexpr std::string_view STAGING_SUFFIX = "XXXXXX";

// The directory to list: an empty root means the working directory.
std::filesystem::path listable(const std::filesystem::path& root) { return root.empty() ? "." : root; }

// Staging directories of `key` that an earlier, dead build left behind.
void remove_abandoned(const std::filesystem::path& root, std::string_view key) {
  const std::string prefix = "." + std::string(key) + ".";
  std::error_code code;
  // A root that cannot be listed, such as one not made yet, sets `code` and ends the loop with
  // nothing removed.
  for (std::filesystem::directory_iterator it(listable(root), code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    // Both tests are needed: for key "ab" the prefix is ".ab." and only 10-character names match,
    // so ".ab.Xy12Zq" goes while "ab.lock" and "ab.record" stay.
    if (name.size() == prefix.size() + STAGING_SUFFIX.size() && name.starts_with(prefix)) {
      std::error_code ignored;  // best effort: a straggling writer may still be adding files
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

ElfResult<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A directory at `to` makes this fail; the error then reads "rename <from> to <to>: Is a
  // directory".
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(file_error("rename " + from.string() + " to", to, errno));
  return {};
}

}  // namespace

ElfResult<Staging> Staging::create(const std::filesystem::path& root, std::string_view key) {
  remove_abandoned(root, key);
  std::string pattern = (root / ("." + std::string(key) + "." + std::string(STAGING_SUFFIX))).string();
  // On success `pattern` itself holds the name of the directory made.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(file_error("create directory", pattern, errno));
  return Staging(std::filesystem::path(pattern));
}

// Emptying the source's path matters: its destructor would otherwise delete the directory the new
// object now owns.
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
  // EEXIST is normal when an entry is refilled. Only the last path component is made, so the cache
  // root must already exist.
  if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(file_error("create directory", directory, errno));
  // With the record gone first, a failure in any later step leaves an entry without one, which the
  // next compile treats as a miss and fills again.
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(file_error("remove", record_path, errno));

  ZEQ_TRY(rename_into_place(staged.gp, entry.gp));
  ZEQ_TRY(rename_into_place(staged.object, entry.object));
  ZEQ_TRY(rename_into_place(staged.metadata, entry.metadata));

  const std::filesystem::path staged_record = staging.path() / "record";
  {
    // The inner block ends the descriptor's lifetime before the record is renamed.
    ZEQ_TRY_ASSIGN(const UniqueFd file, create_file(staged_record));
    const std::string text = format_record(record);
    auto written = write_all(file.get(), text_bytes(text));
    if (!written) return std::unexpected(file_error("write", staged_record, written.error()));
  }
  return rename_into_place(staged_record, record_path);
}

}  // namespace zeq::toolchain
