// The record that makes a cache entry trusted. A fill writes it last, once
// the three products are complete and the object passed inspection; the hit
// test trusts an entry only when every product matches it, so a product that
// was damaged, truncated, padded or half-written after the fact is a miss and
// the entry is filled again. Entries without a record (written before records
// existed, or by a fill that never finished) are misses too.
//
// The record lies beside the entry directory, named after the key with
// ".record" appended, so the entry itself holds only its products. Its text:
//   zeq-stack-kernel-entry-v1
//   kernel.gp <size> <sha256>
//   kernel.o <size> <sha256>
//   kernel.json <size> <sha256>
// sizes in decimal bytes, digests as 64 lower-case hex digits, each line
// ending with a newline, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "linker/elf_error.hpp"
#include "toolchain/digest.hpp"
#include "toolchain/inspect.hpp"
#include "toolchain/kernel_artifact.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

struct ProductDigest {
  std::uint64_t size = 0;
  Sha256Value sha256{};

  friend bool operator==(const ProductDigest&, const ProductDigest&) = default;
};

struct EntryRecord {
  ProductDigest gp;
  ProductDigest object;
  ProductDigest metadata;

  friend bool operator==(const EntryRecord&, const EntryRecord&) = default;
};

// <root>/<key>.record for the entry <root>/<key>.
std::filesystem::path entry_record_path(const KernelArtifact& entry);

std::string format_record(const EntryRecord& record);
// nullopt for any text that format_record would not have written.
std::optional<EntryRecord> parse_record(std::string_view text);

// The record of freshly made products, given the bytes read from their
// object (inspected already); Io when another product cannot be read.
ElfResult<EntryRecord> describe_products(const KernelArtifact& products, std::span<const std::uint8_t> object);

// The hit test: the entry has a record, each product is a regular file of the
// recorded size (checked before anything is read, so a huge file costs
// nothing) and digest, and the object passes inspection. Reads only. On a
// hit, the object as it was read and inspected.
std::optional<KernelObject> matching_object(const KernelArtifact& entry);

}  // namespace zeq::toolchain
