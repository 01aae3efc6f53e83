// Kernel object inspection. The identification and machine checks look only at
// the first 20 bytes, so a short or foreign object gets a specific message
// rather than whatever the ELF reader would say; only then does the reader
// parse the whole object.
#include "toolchain/inspect.hpp"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::toolchain {
namespace {

using linker::ElfError;
using linker::link_error;
using linker::object_error;

// e_ident (16 bytes), e_type and e_machine (two bytes each).
constexpr std::size_t IDENTIFICATION_SIZE = 20;
constexpr std::size_t MACHINE_OFFSET = 18;

ElfError reader_error(int code) { return object_error(elf_errmsg(code)); }

// The reader's most recent error; elf_errno() also clears it.
ElfError last_reader_error() { return reader_error(elf_errno()); }

struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() { elf_end(elf); }
};

bool reader_ready() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// The reader treats a section header table that runs past the end of the
// object as absent; an object that declares sections it does not contain is
// damaged, so that is checked here.
ElfResult<void> check_section_table(const Elf32_Ehdr& header, std::size_t sections, std::size_t size) {
  if (header.e_shoff == 0) return {};
  const std::size_t count = sections != 0 ? sections : header.e_shnum;
  if (count == 0) return {};
  std::size_t table_size = 0;
  std::size_t table_end = 0;
  if (__builtin_mul_overflow(count, sizeof(Elf32_Shdr), &table_size))
    return std::unexpected(object_error("section header table size overflows"));
  if (__builtin_add_overflow(static_cast<std::size_t>(header.e_shoff), table_size, &table_end))
    return std::unexpected(object_error("section header table end overflows"));
  if (table_end > size) return std::unexpected(object_error("section header table extends past the end of the object"));
  return {};
}

// Parses the whole object: header, every section header, its name and its data.
ElfResult<void> parse(std::span<const std::uint8_t> bytes) {
  if (!reader_ready()) return std::unexpected(last_reader_error());
  // The reader wants a mutable image; the caller's bytes stay untouched.
  std::vector<char> image(bytes.begin(), bytes.end());
  elf_errno();
  ElfHandle handle{elf_memory(image.data(), image.size())};
  if (handle.elf == nullptr) return std::unexpected(last_reader_error());
  if (elf_kind(handle.elf) != ELF_K_ELF) return std::unexpected(object_error("not an ELF object"));
  const Elf32_Ehdr* header = elf32_getehdr(handle.elf);
  if (header == nullptr) return std::unexpected(last_reader_error());

  std::size_t sections = 0;
  std::size_t names = 0;
  if (elf_getshdrnum(handle.elf, &sections) != 0) return std::unexpected(last_reader_error());
  if (elf_getshdrstrndx(handle.elf, &names) != 0) return std::unexpected(last_reader_error());
  ZEQ_TRY(check_section_table(*header, sections, image.size()));

  elf_errno();
  for (Elf_Scn* section = elf_nextscn(handle.elf, nullptr); section != nullptr;
       section = elf_nextscn(handle.elf, section)) {
    const Elf32_Shdr* section_header = elf32_getshdr(section);
    if (section_header == nullptr) return std::unexpected(last_reader_error());
    if (names != SHN_UNDEF && elf_strptr(handle.elf, names, section_header->sh_name) == nullptr)
      return std::unexpected(last_reader_error());
    if (section_header->sh_type == SHT_NOBITS) continue;
    // An empty section may have no data descriptor; only a set error counts.
    if (elf_getdata(section, nullptr) == nullptr) {
      if (int code = elf_errno(); code != 0) return std::unexpected(reader_error(code));
    }
  }
  // elf_nextscn also ends the walk when it fails.
  if (int code = elf_errno(); code != 0) return std::unexpected(reader_error(code));
  return {};
}

}  // namespace

ElfResult<void> inspect_object(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t MAGIC[] = {0x7F, 'E', 'L', 'F'};
  if (bytes.size() < IDENTIFICATION_SIZE || !std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin()) ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB)
    return std::unexpected(link_error("kernel object is not little-endian ELF32"));
  const std::uint16_t machine = load_le<std::uint16_t>(bytes.data() + MACHINE_OFFSET);
  if (machine != zeq21::ELF_MACHINE)
    return std::unexpected(link_error(fmt::format("ELF machine 0x{:x} is not Orvanne", machine)));
  return parse(bytes);
}

}  // namespace zeq::toolchain
