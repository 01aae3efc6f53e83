// Kernel object inspection: the check every kernel object passes before the
// linker sees it or a cache entry is reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "linker/elf_error.hpp"
#include "linker/object.hpp"
#include "support/input.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Checks that bytes are a parseable little-endian ELF32 object for the ZEQ21
// machine (zeq21::ELF_MACHINE). Link for a foreign identification or machine,
// Object when the reader rejects the object.
ElfResult<void> inspect_object(std::span<const std::uint8_t> bytes);

// An object that passed inspection: its bytes and the parse that inspection
// made of them, which refers into `bytes`. Moving keeps the bytes where they
// are; a copy would not, so there is none.
struct KernelObject {
  std::vector<std::uint8_t> bytes;
  linker::Object parsed;

  KernelObject(std::vector<std::uint8_t> object_bytes, linker::Object object)
      : bytes(std::move(object_bytes)), parsed(std::move(object)) {}
  KernelObject(KernelObject&&) = default;
  KernelObject& operator=(KernelObject&&) = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
};

// The most a kernel object may hold, wherever it is read: a tile's memory
// holds 640 KiB, so this leaves room for symbols, relocations and debugging
// information many times over, and keeps an SDK that writes gigabytes from
// costing more than this.
inline constexpr InputLimit KERNEL_OBJECT_LIMIT{"kernel object", std::uint64_t{64} << 20};

// inspect_object, keeping the bytes and the parse for the link.
ElfResult<KernelObject> inspect_kernel_object(std::vector<std::uint8_t> bytes);
// Reads the whole file, at most KERNEL_OBJECT_LIMIT of it, and inspects it;
// Io when it cannot be read or holds more.
ElfResult<KernelObject> read_kernel_object(const std::filesystem::path& path);

}  // namespace zeq::toolchain
