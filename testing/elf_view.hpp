// ELF objects read back with the linker's reader into plain records, for
// tests that check what the SDK stand-in writes, and the default runtime as it
// assembles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeq::test {

struct ElfSymbol {
  std::string name;     // the section's name for a section symbol
  std::string section;  // empty when undefined, "*ABS*" when absolute
  unsigned binding = 0;
  unsigned type = 0;
  std::uint32_t value = 0;
};

struct ElfRelocation {
  std::string section;  // the section patched
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::string symbol;  // as ElfSymbol::name
  std::int32_t addend = 0;

  friend bool operator==(const ElfRelocation&, const ElfRelocation&) = default;
};

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::vector<std::uint8_t> bytes;  // empty for SHT_NOBITS
};

struct ElfView {
  unsigned machine = 0;
  unsigned type = 0;
  std::vector<ElfSection> sections;  // index 0 is the null section
  std::vector<ElfSymbol> symbols;    // index 0 is the null symbol
  std::vector<ElfRelocation> relocations;
};

// Fails the current test and returns nullopt when the reader rejects the bytes.
std::optional<ElfView> read_elf(std::span<const std::uint8_t> object);

// The object with `gap` zero bytes inserted in front of its section header
// table (e_shoff and every section offset behind it moved by as much), so
// that tests can place the table at an odd offset.
std::vector<std::uint8_t> with_header_table_moved(std::span<const std::uint8_t> object, std::size_t gap);

std::uint32_t word_at(const ElfSection& section, std::uint32_t offset);

// device/static_runtime.S as kvsc assembles it, and that object read back.
struct AssembledRuntime {
  std::vector<std::uint8_t> object;
  ElfView view;
};

// Fails the current test and returns nullopt when the runtime does not
// assemble or read back.
std::optional<AssembledRuntime> assemble_runtime();

}  // namespace zeq::test
