/*
 * Creates a uniquely named directory and deletes its tree on destruction, with an empty path
 * marking a failed creation.
 */
#include "testing/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/file.hpp"

namespace zeq::test {

ScratchDir::ScratchDir() {
  std::string pattern = (temporary_directory() / "zeq-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, which
  // then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a scratch directory from " << pattern;
    return;
  }
  path_ = std::filesystem::canonical(pattern);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zeq::test
