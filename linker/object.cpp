// ELF object reading: in place for well-formed little-endian ELF32 objects,
// through libelf for everything else, with our own decoding of compression
// headers (zlib and zstd) and of CREL relocation sections.
#include "linker/object.hpp"

#include <gelf.h>
#include <libelf.h>
#include <zlib.h>
#include <zstd.h>

#include <bit>
#include <concepts>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::linker {
namespace {

// libelf hands its tables over in host byte order and the in-place reader
// takes little-endian objects only, so on the little-endian hosts this tool
// runs on every table reads as little-endian.
static_assert(std::endian::native == std::endian::little);

ElfError libelf_error() {
  int code = elf_errno();
  const char* text = code != 0 ? elf_errmsg(code) : nullptr;
  return object_error(text ? text : "unknown libelf error");
}

// A field of the object's own byte order; the caller checks bounds.
template <std::unsigned_integral T>
T read_field(std::span<const std::uint8_t> bytes, std::size_t at, bool little_endian) {
  const T value = load_le<T>(bytes.data() + at);
  return little_endian ? value : std::byteswap(value);
}

struct CompressionHeader {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  std::size_t header_size = 0;
};

ElfResult<CompressionHeader> compression_header(std::span<const std::uint8_t> raw, bool is64,
                                                bool little_endian) {
  CompressionHeader header;
  header.header_size = is64 ? 24 : 12;
  if (raw.size() < header.header_size) return std::unexpected(object_error("truncated compression header"));
  header.type = read_field<std::uint32_t>(raw, 0, little_endian);
  header.size = is64 ? read_field<std::uint64_t>(raw, 8, little_endian)
                     : read_field<std::uint32_t>(raw, 4, little_endian);
  return header;
}

// Output grows with the data actually produced, so a lying size field cannot
// make us allocate more than the stream yields.
ElfResult<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> input, std::uint64_t expected) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected(object_error("zlib initialisation failed"));
  std::vector<std::uint8_t> output;
  std::uint8_t chunk[16384];
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      return std::unexpected(object_error("corrupt zlib-compressed section"));
    }
    std::size_t produced = sizeof chunk - stream.avail_out;
    if (output.size() + produced > expected) {
      inflateEnd(&stream);
      return std::unexpected(object_error("compressed section larger than its header says"));
    }
    output.insert(output.end(), chunk, chunk + produced);
  }
  inflateEnd(&stream);
  return output;
}

ElfResult<std::vector<std::uint8_t>> inflate_zstd(std::span<const std::uint8_t> input, std::uint64_t expected) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return std::unexpected(object_error("zstd initialisation failed"));
  std::vector<std::uint8_t> output;
  std::uint8_t chunk[16384];
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{chunk, sizeof chunk, 0};
    const std::size_t status = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(status)) return std::unexpected(object_error("corrupt zstd-compressed section"));
    if (output.size() + out.pos > expected)
      return std::unexpected(object_error("compressed section larger than its header says"));
    output.insert(output.end(), chunk, chunk + out.pos);
    if (status == 0 && in.pos == in.size) break;
    // Input used up and the decoder could not even fill the buffer: the frame is cut short.
    if (in.pos == in.size && out.pos < out.size)
      return std::unexpected(object_error("truncated zstd-compressed section"));
  }
  return output;
}

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool failed = false;

  std::uint8_t byte() {
    if (at >= bytes.size()) {
      failed = true;
      return 0;
    }
    return bytes[at++];
  }
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      std::uint8_t b = byte();
      if (failed) return 0;
      if (shift < 64) value |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return value;
    }
  }
  std::int64_t sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      b = byte();
      if (failed) return 0;
      if (shift < 64) value |= std::uint64_t(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
};

// Sizes of the ELF32 records the in-place reader takes.
constexpr std::size_t FILE_HEADER_SIZE = 52;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::size_t SYMBOL_SIZE = 16;
constexpr std::size_t REL_SIZE = 8;
constexpr std::size_t RELA_SIZE = 12;
constexpr std::size_t WORD_SIZE = 4;

SectionHeader decode_header(const std::uint8_t* at) {
  return {load_le32(at),      load_le32(at + 4),  load_le32(at + 8),  load_le32(at + 16),
          load_le32(at + 20), load_le32(at + 24), load_le32(at + 28), load_le32(at + 32)};
}

std::span<const std::uint8_t> stored_bytes(const Object& object, const SectionHeader& header) {
  if (header.type == SECTION_NOBITS || header.size == 0) return {};
  return object.file.subspan(header.offset, header.size);
}

// A string table the in-place reader can use: a SHT_STRTAB section stored as
// is and ending in a NUL byte, so that every offset inside it starts a string.
std::optional<std::span<const std::uint8_t>> string_table(const Object& object, std::size_t index) {
  if (index >= object.section_count) return std::nullopt;
  const SectionHeader header = header_at(object, index);
  if (header.type != SHT_STRTAB || (header.flags & FLAG_COMPRESSED) || header.size == 0 ||
      header.offset > object.file.size() || header.size > object.file.size() - header.offset)
    return std::nullopt;
  const auto bytes = stored_bytes(object, header);
  if (bytes.back() != 0) return std::nullopt;
  return bytes;
}

// A table of fixed-size entries the in-place reader can use: stored as is,
// a whole number of entries (libelf rejects anything else when asked for it).
bool entry_table(const SectionHeader& header, std::size_t entry_size) {
  return !(header.flags & FLAG_COMPRESSED) && header.size % entry_size == 0;
}

bool is_relocation_table(const SectionHeader& header) {
  return header.type == SECTION_REL || header.type == SECTION_RELA || header.type == SECTION_CREL;
}

// The index arrays of Object from the relocation sections (REL, RELA and
// CREL) naming a section, as (relocation section, target) in section order.
void index_relocations(Object& object, std::span<const std::pair<std::uint32_t, std::uint32_t>> tables) {
  const std::size_t count = object.section_count;
  std::vector<std::uint32_t>& start = object.relocation_start;
  start.assign(count + 1, 0);
  for (const auto& [table, target] : tables) ++start[target + 1];
  for (std::size_t i = 0; i < count; ++i) start[i + 1] += start[i];
  // Filled through start[target], which ends up one list ahead; shifted back after.
  object.relocation_list.resize(tables.size());
  for (const auto& [table, target] : tables) object.relocation_list[start[target]++] = table;
  for (std::size_t i = count; i > 0; --i) start[i] = start[i - 1];
  start[0] = 0;
}

// The in-place reader. It declines (nullopt) anything that is not a
// little-endian ELF32 object of version 1 in which: the section header table
// lies inside the file with 40-byte entries and starts with a null section;
// every section with contents lies inside the file; the section name table
// and the symbol string table are usable string tables holding every name
// offset used; the symbol table, its extended index table and every REL and
// RELA table not stored compressed hold whole entries; and the extended index
// table, if there is one, covers every symbol.
std::optional<Object> read_in_place(std::span<const std::uint8_t> file) {
  if (file.size() < FILE_HEADER_SIZE || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2LSB || file[EI_VERSION] != EV_CURRENT)
    return std::nullopt;
  auto half = [&](std::size_t at) { return load_le<std::uint16_t>(file.data() + at); };
  auto word = [&](std::size_t at) { return load_le32(file.data() + at); };
  const std::size_t table = word(32);  // e_shoff
  if (table == 0 || half(46) != SECTION_HEADER_SIZE || table > file.size() ||
      file.size() - table < SECTION_HEADER_SIZE)
    return std::nullopt;
  std::size_t count = half(48);
  if (count == 0) count = word(table + 20);  // extended numbering: section 0's sh_size
  if (count == 0 || count > (file.size() - table) / SECTION_HEADER_SIZE) return std::nullopt;

  Object object;
  object.file = file;
  object.section_count = count;
  object.header_table = table;
  const SectionHeader first = header_at(object, 0);
  if (first.type != SHT_NULL) return std::nullopt;
  object.section_names = half(50);  // e_shstrndx
  if (object.section_names == SHN_XINDEX) object.section_names = first.link;
  const auto names = string_table(object, object.section_names);
  if (!names) return std::nullopt;
  object.section_name_bytes = *names;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> tables;  // relocation sections and their targets
  std::vector<std::size_t> extended;                             // SHT_SYMTAB_SHNDX sections
  for (std::size_t i = 0; i < count; ++i) {
    const SectionHeader section = header_at(object, i);
    if (section.type != SECTION_NOBITS && section.size != 0 &&
        (section.offset > file.size() || section.size > file.size() - section.offset))
      return std::nullopt;
    if (section.name >= names->size()) return std::nullopt;
    if ((section.type == SECTION_REL || section.type == SECTION_RELA) && !(section.flags & FLAG_COMPRESSED) &&
        !entry_table(section, section.type == SECTION_RELA ? RELA_SIZE : REL_SIZE))
      return std::nullopt;
    if (is_relocation_table(section) && section.info < count)
      tables.emplace_back(static_cast<std::uint32_t>(i), section.info);
    else if (section.type == SHT_SYMTAB && object.symbol_table == 0)
      object.symbol_table = i;
    else if (section.type == SHT_SYMTAB_SHNDX)
      extended.push_back(i);
  }
  index_relocations(object, tables);

  if (object.symbol_table != 0) {
    const SectionHeader symtab = header_at(object, object.symbol_table);
    if (!entry_table(symtab, SYMBOL_SIZE)) return std::nullopt;
    object.symbol_strings = symtab.link;
    object.symbol_data = stored_bytes(object, symtab);
    object.symbol_count = object.symbol_data.size() / SYMBOL_SIZE;
    const auto strings = string_table(object, object.symbol_strings);
    if (!strings) return std::nullopt;
    object.symbol_name_bytes = *strings;
    for (std::size_t i = 0; i < object.symbol_count; ++i)
      if (load_le32(object.symbol_data.data() + i * SYMBOL_SIZE) >= strings->size()) return std::nullopt;
    for (const std::size_t i : extended) {
      const SectionHeader section = header_at(object, i);
      if (section.link == object.symbol_table) {
        if (!entry_table(section, WORD_SIZE) || section.size / WORD_SIZE < object.symbol_count) return std::nullopt;
        object.has_extended_indices = true;
        object.extended_indices = stored_bytes(object, section);
        break;
      }
    }
  }
  return object;
}

// The reader of everything else.
ElfResult<Object> read_with_libelf(std::span<const std::uint8_t> buffer) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error());
  Object object;
  object.copy = std::make_unique_for_overwrite<std::uint8_t[]>(buffer.size() + 1);
  object.copy[buffer.size()] = 0;
  if (!buffer.empty()) std::memcpy(object.copy.get(), buffer.data(), buffer.size());
  object.file = {object.copy.get(), buffer.size()};
  object.elf.reset(elf_memory(reinterpret_cast<char*>(object.copy.get()), buffer.size()));
  if (!object.elf) return std::unexpected(libelf_error());
  Elf* elf = object.elf.get();
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(object_error("not an ELF object"));
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(elf, &ehdr)) return std::unexpected(libelf_error());
  object.is64 = ehdr.e_ident[EI_CLASS] == ELFCLASS64;
  object.little_endian = ehdr.e_ident[EI_DATA] != ELFDATA2MSB;

  std::size_t count = 0;
  if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(libelf_error());
  // libelf quietly reports no sections when the header table lies outside
  // the buffer; a cut-off object must not look like an empty one.
  if (ehdr.e_shoff != 0 || count != 0) {
    const std::size_t entry = gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT);
    std::size_t table = 0, end = 0;
    if (count == 0 || entry == 0 || ehdr.e_shentsize != entry || __builtin_mul_overflow(count, entry, &table) ||
        __builtin_add_overflow(static_cast<std::size_t>(ehdr.e_shoff), table, &end) || end > buffer.size())
      return std::unexpected(object_error("section header table outside the object"));
  }
  if (count != 0 && elf_getshdrstrndx(elf, &object.section_names) != 0) return std::unexpected(libelf_error());
  object.section_count = count;
  object.sections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr shdr;
    if (!scn || !gelf_getshdr(scn, &shdr)) return std::unexpected(libelf_error());
    object.sections.push_back({shdr.sh_name, shdr.sh_type, shdr.sh_flags, shdr.sh_offset, shdr.sh_size,
                               shdr.sh_link, shdr.sh_info, shdr.sh_addralign});
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> tables;
  for (std::size_t i = 0; i < count; ++i) {
    const SectionHeader& section = object.sections[i];
    if (is_relocation_table(section) && section.info < count)
      tables.emplace_back(static_cast<std::uint32_t>(i), section.info);
    else if (section.type == SHT_SYMTAB && object.symbol_table == 0)
      object.symbol_table = i;
  }
  index_relocations(object, tables);

  if (object.symbol_table != 0) {
    const SectionHeader& symtab = object.sections[object.symbol_table];
    object.symbol_strings = symtab.link;
    object.symbol_scn = elf_getscn(elf, object.symbol_table);
    Elf_Data* data = object.symbol_scn ? elf_getdata(object.symbol_scn, nullptr) : nullptr;
    if (!data) return std::unexpected(libelf_error());
    std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (entry == 0) return std::unexpected(libelf_error());
    object.symbol_count = data->d_size / entry;
    object.symbols_as_entries = data->d_type == ELF_T_SYM;
    if (object.symbol_count != 0) object.symbol_data = {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
    for (std::size_t i = 0; i < count; ++i) {
      const SectionHeader& section = object.sections[i];
      if (section.type == SHT_SYMTAB_SHNDX && section.link == object.symbol_table) {
        object.extended_index_scn = elf_getscn(elf, i);
        Elf_Data* indices = object.extended_index_scn ? elf_getdata(object.extended_index_scn, nullptr) : nullptr;
        if (!indices) return std::unexpected(libelf_error());
        object.has_extended_indices = true;
        object.extended_as_entries = indices->d_type == ELF_T_WORD;
        if (indices->d_size != 0)
          object.extended_indices = {static_cast<const std::uint8_t*>(indices->d_buf), indices->d_size};
        break;
      }
    }
  }
  return object;
}

// The stored bytes of a section, as libelf's elf_rawdata or elf_getdata
// gives them (`Converted`: in host byte order), or straight from the file.
enum class Form { Raw, Converted };

ElfResult<std::span<const std::uint8_t>> section_data(const Object& object, std::size_t index, Form form) {
  if (!object.elf) return stored_bytes(object, header_at(object, index));
  Elf_Scn* scn = elf_getscn(object.elf.get(), index);
  if (!scn) return std::unexpected(libelf_error());
  Elf_Data* data = form == Form::Raw ? elf_rawdata(scn, nullptr) : elf_getdata(scn, nullptr);
  if (!data) return std::unexpected(libelf_error());
  if (data->d_size == 0) return std::span<const std::uint8_t>{};
  if (!data->d_buf) return std::unexpected(object_error("section has no data"));
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
}

// The string at `offset` of a string table: `in_place`, checked once for the
// whole table by the in-place reader, or table `table` through libelf, which
// checks each string.
ElfResult<std::string_view> string_at(const Object& object, std::span<const std::uint8_t> in_place,
                                      std::size_t table, std::size_t offset) {
  if (!object.elf) return std::string_view(reinterpret_cast<const char*>(in_place.data() + offset));
  const char* text = elf_strptr(object.elf.get(), table, offset);
  if (!text) return std::unexpected(libelf_error());
  return std::string_view(text);
}

// A symbol whose entry libelf would not read (see symbols_as_entries, or an
// extended index table too short for it): libelf's own message.
[[gnu::cold]] ElfError symbol_error(const Object& object, std::size_t index) {
  if (object.elf && object.symbol_scn) {
    Elf_Data* symbols = elf_getdata(object.symbol_scn, nullptr);
    GElf_Sym sym;
    if (!gelf_getsym(symbols, static_cast<int>(index), &sym)) return libelf_error();
    GElf_Word extended = 0;
    if (object.extended_index_scn &&
        !gelf_getsymshndx(symbols, elf_getdata(object.extended_index_scn, nullptr), static_cast<int>(index), &sym,
                          &extended))
      return libelf_error();
  }
  return object_error(fmt::format("symbol {} cannot be read", index));
}

ElfResult<void> decode_crel_into(std::span<const std::uint8_t> contents, bool is64, std::vector<Relocation>& entries) {
  Reader reader{contents};
  const std::uint64_t header = reader.uleb();
  if (reader.failed) return std::unexpected(object_error("truncated CREL header"));
  const std::uint64_t count = header / 8;
  const bool has_addend = header & 4;
  const unsigned flag_bits = has_addend ? 3 : 2;
  const unsigned shift = header % 4;
  // Every entry takes at least one byte; this also bounds the reservation.
  if (count > contents.size()) return std::unexpected(object_error("truncated CREL section"));
  const std::uint64_t mask = is64 ? ~std::uint64_t{0} : 0xffffffffu;
  std::uint64_t offset = 0, addend = 0;
  std::uint32_t symbol_index = 0, type = 0;
  entries.reserve(entries.size() + count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t first = reader.byte();
    offset += first >> flag_bits;
    if (first >= 0x80) offset += (reader.uleb() << (7 - flag_bits)) - (0x80 >> flag_bits);
    if (first & 1) symbol_index += static_cast<std::uint32_t>(reader.sleb());
    if (first & 2) type += static_cast<std::uint32_t>(reader.sleb());
    if ((first & 4) && has_addend) addend += static_cast<std::uint64_t>(reader.sleb());
    if (reader.failed) return std::unexpected(object_error("truncated CREL section"));
    offset &= mask;
    addend &= mask;
    Relocation entry;
    entry.offset = (offset << shift) & mask;
    entry.type = type;
    if (symbol_index != 0) entry.target = {TargetKind::Symbol, symbol_index};
    entry.addend = is64 ? static_cast<std::int64_t>(addend)
                        : static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(addend)));
    entries.push_back(entry);
  }
  return {};
}

// Appends the entries of a REL or RELA table given in host byte order.
void decode_table(std::span<const std::uint8_t> table, bool is64, bool rela, std::size_t count,
                  std::vector<Relocation>& entries) {
  const std::uint8_t* at = table.data();
  const std::size_t entry_size = (is64 ? 8 : 4) * (rela ? 3 : 2);
  for (std::size_t i = 0; i < count; ++i, at += entry_size) {
    Relocation entry;
    std::uint64_t symbol = 0;
    if (is64) {
      const std::uint64_t info = load_le<std::uint64_t>(at + 8);
      entry.offset = load_le<std::uint64_t>(at);
      entry.type = static_cast<std::uint32_t>(info);
      symbol = info >> 32;
      if (rela) entry.addend = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 16));
    } else {
      const std::uint32_t info = load_le32(at + 4);
      entry.offset = load_le32(at);
      entry.type = info & 0xff;
      symbol = info >> 8;
      if (rela) entry.addend = static_cast<std::int32_t>(load_le32(at + 8));
    }
    if (symbol != 0) entry.target = {TargetKind::Symbol, static_cast<std::size_t>(symbol)};
    entries.push_back(entry);
  }
}

}  // namespace

void ElfDeleter::operator()(Elf* elf) const { elf_end(elf); }

ElfResult<Object> parse_object(std::span<const std::uint8_t> buffer) {
  if (auto object = read_in_place(buffer)) return std::move(*object);
  return read_with_libelf(buffer);
}

SectionHeader header_at(const Object& object, std::size_t index) {
  if (object.elf) return object.sections[index];
  return decode_header(object.file.data() + object.header_table + index * SECTION_HEADER_SIZE);
}

ElfResult<SectionHeader> section_header(const Object& object, std::size_t index) {
  if (index >= object.section_count)
    return std::unexpected(object_error(fmt::format("section index {} out of range", index)));
  return header_at(object, index);
}

ElfResult<std::string_view> section_name(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  return string_at(object, object.section_name_bytes, object.section_names, header.name);
}

ElfResult<std::span<const std::uint8_t>> section_bytes(const Object& object, std::size_t index,
                                                       std::vector<std::uint8_t>& scratch) {
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  if (header.type == SECTION_NOBITS) {
    scratch.assign(header.size, 0);
    return std::span<const std::uint8_t>(scratch);
  }
  ZEQ_TRY_ASSIGN(const std::span<const std::uint8_t> raw, section_data(object, index, Form::Raw));
  if (!(header.flags & FLAG_COMPRESSED)) return raw;

  ZEQ_TRY_ASSIGN(const CompressionHeader chdr, compression_header(raw, object.is64, object.little_endian));
  const auto stream = raw.subspan(chdr.header_size);
  switch (chdr.type) {
    case COMPRESS_ZLIB: {
      ZEQ_TRY_ASSIGN(scratch, inflate_zlib(stream, chdr.size));
      break;
    }
    case COMPRESS_ZSTD: {
      ZEQ_TRY_ASSIGN(scratch, inflate_zstd(stream, chdr.size));
      break;
    }
    default:
      return std::unexpected(object_error(fmt::format("unsupported compression type {}", chdr.type)));
  }
  if (scratch.size() != chdr.size)
    return std::unexpected(object_error("compressed section smaller than its header says"));
  return std::span<const std::uint8_t>(scratch);
}

ElfResult<std::vector<std::uint8_t>> section_contents(const Object& object, std::size_t index) {
  std::vector<std::uint8_t> scratch;
  ZEQ_TRY_ASSIGN(const std::span<const std::uint8_t> bytes, section_bytes(object, index, scratch));
  if (bytes.data() == scratch.data() && bytes.size() == scratch.size()) return scratch;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

ElfResult<Symbol> read_symbol(const Object& object, std::size_t index) {
  if (object.symbol_table == 0) return std::unexpected(object_error("object has no symbol table"));
  // libelf took the index as an int.
  if (index >= object.symbol_count || index > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(object_error(fmt::format("symbol index {} out of range", index)));
  if (!object.symbols_as_entries) return std::unexpected(symbol_error(object, index));
  Symbol result;
  if (object.is64) {
    const std::uint8_t* entry = object.symbol_data.data() + index * 24;  // Elf64_Sym
    result.name = load_le32(entry);
    result.type = entry[4] & 0xf;
    result.binding = entry[4] >> 4;
    result.shndx = load_le<std::uint16_t>(entry + 6);
    result.value = load_le<std::uint64_t>(entry + 8);
  } else {
    const std::uint8_t* entry = object.symbol_data.data() + index * SYMBOL_SIZE;  // Elf32_Sym
    result.name = load_le32(entry);
    result.value = load_le32(entry + 4);
    result.type = entry[12] & 0xf;
    result.binding = entry[12] >> 4;
    result.shndx = load_le<std::uint16_t>(entry + 14);
  }
  if (result.shndx == INDEX_EXTENDED) {
    if (!object.has_extended_indices) return std::unexpected(object_error("missing extended section index table"));
    if (!object.extended_as_entries || index >= object.extended_indices.size() / WORD_SIZE)
      return std::unexpected(symbol_error(object, index));
    result.extended_index = load_le32(object.extended_indices.data() + index * WORD_SIZE);
  }
  return result;
}

ElfResult<std::string_view> symbol_name(const Object& object, const Symbol& symbol) {
  return string_at(object, object.symbol_name_bytes, object.symbol_strings, symbol.name);
}

ElfResult<std::vector<Relocation>> decode_crel(std::span<const std::uint8_t> contents, bool is64) {
  std::vector<Relocation> entries;
  ZEQ_TRY(decode_crel_into(contents, is64, entries));
  return entries;
}

ElfResult<void> collect_relocations(const Object& object, std::size_t section, std::vector<Relocation>& entries) {
  entries.clear();
  if (section >= object.section_count)
    return std::unexpected(object_error(fmt::format("section index {} out of range", section)));
  for (std::uint32_t at = object.relocation_start[section]; at < object.relocation_start[section + 1]; ++at) {
    const std::size_t index = object.relocation_list[at];
    const SectionHeader header = header_at(object, index);
    if (header.type == SECTION_CREL) {
      std::vector<std::uint8_t> scratch;
      ZEQ_TRY_ASSIGN(const std::span<const std::uint8_t> contents, section_bytes(object, index, scratch));
      ZEQ_TRY(decode_crel_into(contents, object.is64, entries));
      continue;
    }
    if (header.flags & FLAG_COMPRESSED)
      return std::unexpected(object_error("compressed relocation sections are not supported"));
    ZEQ_TRY_ASSIGN(const std::span<const std::uint8_t> table, section_data(object, index, Form::Converted));
    const bool rela = header.type == SECTION_RELA;
    const std::size_t count = table.size() / ((object.is64 ? 8 : 4) * (rela ? 3 : 2));
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(object_error("too many relocation entries"));
    decode_table(table, object.is64, rela, count, entries);
  }
  return {};
}

ElfResult<std::vector<Relocation>> relocations(const Object& object, std::size_t section) {
  std::vector<Relocation> entries;
  ZEQ_TRY(collect_relocations(object, section, entries));
  return entries;
}

bool is_loadable(const SectionHeader& section) {
  if (section.type == SECTION_PROGBITS)
    return (section.flags & FLAG_ALLOC) && ((section.flags & FLAG_EXECINSTR) || !(section.flags & FLAG_TLS));
  if (section.type == SECTION_NOBITS) return !(section.flags & FLAG_TLS);
  return false;
}

bool is_local(const Symbol& symbol) { return symbol.binding == BINDING_LOCAL; }

bool is_undefined(const Symbol& symbol) { return symbol.shndx == INDEX_UNDEFINED; }

bool is_absolute(const Symbol& symbol) { return symbol.shndx == INDEX_ABSOLUTE && symbol.type != SYMBOL_FILE; }

std::optional<std::size_t> symbol_section(const Symbol& symbol) {
  if (symbol.shndx == INDEX_UNDEFINED) return std::nullopt;
  if (symbol.shndx < INDEX_RESERVED) return symbol.shndx;
  if (symbol.shndx == INDEX_EXTENDED && symbol.extended_index != 0) return symbol.extended_index;
  return std::nullopt;
}

bool is_definition(const Symbol& symbol, std::string_view name) {
  if (symbol.shndx == INDEX_UNDEFINED) return false;
  if (symbol.shndx >= INDEX_RESERVED && symbol.shndx != INDEX_EXTENDED) return false;
  if (symbol.type == SYMBOL_OBJECT || symbol.type == SYMBOL_FUNC) return true;
  if (symbol.type == SYMBOL_NOTYPE) return !is_local(symbol) || !name.starts_with('$');
  return false;
}

}  // namespace zeq::linker
