// Io errors from errno values, carrying the operating system's message, and
// for the cache's own files and directories, the file as well.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

inline linker::ElfError os_error(int code) { return linker::io_error(std::error_code(code, std::generic_category())); }

// "{action} {path}: {system message}", e.g. "create directory /c/k: Read-only file system".
inline linker::ElfError file_error(std::string_view action, const std::filesystem::path& path,
                                   const std::error_code& code) {
  return linker::io_error(std::string(action) + " " + path.string() + ": " + code.message());
}

inline linker::ElfError file_error(std::string_view action, const std::filesystem::path& path, int code) {
  return file_error(action, path, std::error_code(code, std::generic_category()));
}

}  // namespace zeq::toolchain
