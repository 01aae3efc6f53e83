// The kernel cache root in the system temporary directory is shared by every
// user of the machine: another user could create it first and plant objects
// under the keys of genuine sources, or symbolic links among the products.
// Such a root is used only when it is a real directory of this user that
// nobody else can write; a root the user chose is used as it is.
#pragma once

#include "linker/elf_error.hpp"
#include "toolchain/cache.hpp"

namespace zeq::toolchain {

// Before anything in the root is read: a shared temporary root that exists
// must be safe (a missing one holds nothing to trust). Io naming the root
// otherwise: "kernel cache root {path} is a symbolic link", "... is not a
// directory", "... belongs to another user", "... is writable by other users".
linker::ElfResult<void> check_cache_root(const CacheRoot& root);

// Before a fill: creates the root with its missing parents; the shared
// temporary root itself is created with mode 0700 and then checked as above.
linker::ElfResult<void> make_cache_root(const CacheRoot& root);

}  // namespace zeq::toolchain
