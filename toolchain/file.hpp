// The toolchain's own file operations: the directories it creates, the
// files it creates for the SDK's products and the cache, and the Io errors
// they fail with, which name the file and carry the system's message.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "linker/elf_error.hpp"
#include "support/unique_fd.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Io with the system's message for an errno value.
linker::ElfError os_error(int code);

// Io "{action} {path}: {system message}", e.g. "create /c/k.lock: Read-only file system".
linker::ElfError file_error(std::string_view action, const std::filesystem::path& path, const std::error_code& code);
linker::ElfError file_error(std::string_view action, const std::filesystem::path& path, int code);

// Creates `path` with all missing parents; an existing directory and the empty
// path (the working directory) succeed without change. Io with the system's
// message on failure, as for every directory the toolchain creates.
ElfResult<void> make_directories(const std::filesystem::path& path);

// Creates `path` as a new file for writing (close-on-exec). An existing file or
// a symbolic link in its place is never opened: Io "File exists", or the
// system's message for any other failure.
ElfResult<UniqueFd> create_file(const std::filesystem::path& path);

}  // namespace zeq::toolchain
