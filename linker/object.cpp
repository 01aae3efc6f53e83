// ELF object reading on top of libelf, with our own decoding of compression
// headers (zlib and zstd) and of CREL relocation sections.
#include "linker/object.hpp"

#include <gelf.h>
#include <libelf.h>
#include <zlib.h>
#include <zstd.h>

#include <bit>
#include <concepts>
#include <cstring>

#include <fmt/format.h>

#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::linker {
namespace {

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

Elf_Scn* section_handle(const Object& object, std::size_t index) {
  return elf_getscn(object.elf.get(), index);
}

}  // namespace

void ElfDeleter::operator()(Elf* elf) const { elf_end(elf); }

ElfResult<Object> parse_object(std::span<const std::uint8_t> buffer) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(libelf_error());
  Object object;
  object.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(buffer.size() + 1);
  object.bytes[buffer.size()] = 0;
  if (!buffer.empty()) std::memcpy(object.bytes.get(), buffer.data(), buffer.size());
  object.elf.reset(elf_memory(reinterpret_cast<char*>(object.bytes.get()), buffer.size()));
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
  object.sections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr shdr;
    if (!scn || !gelf_getshdr(scn, &shdr)) return std::unexpected(libelf_error());
    object.sections.push_back({shdr.sh_name, shdr.sh_type, shdr.sh_flags, shdr.sh_size, shdr.sh_link,
                               shdr.sh_info, shdr.sh_addralign});
  }

  object.relocation_sections.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const SectionHeader& section = object.sections[i];
    if (section.type == SECTION_REL || section.type == SECTION_RELA || section.type == SECTION_CREL) {
      if (section.info < count) object.relocation_sections[section.info].push_back(i);
    } else if (section.type == SHT_SYMTAB && object.symbol_table == 0) {
      object.symbol_table = i;
    }
  }

  if (object.symbol_table != 0) {
    const SectionHeader& symtab = object.sections[object.symbol_table];
    object.symbol_strings = symtab.link;
    object.symbol_scn = elf_getscn(elf, object.symbol_table);
    Elf_Data* data = object.symbol_scn ? elf_getdata(object.symbol_scn, nullptr) : nullptr;
    if (!data) return std::unexpected(libelf_error());
    std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (entry == 0) return std::unexpected(libelf_error());
    object.symbol_count = data->d_size / entry;
    for (std::size_t i = 0; i < count; ++i) {
      const SectionHeader& section = object.sections[i];
      if (section.type == SHT_SYMTAB_SHNDX && section.link == object.symbol_table) {
        object.extended_index_scn = elf_getscn(elf, i);
        if (!object.extended_index_scn || !elf_getdata(object.extended_index_scn, nullptr))
          return std::unexpected(libelf_error());
        break;
      }
    }
  }
  return object;
}

ElfResult<SectionHeader> section_header(const Object& object, std::size_t index) {
  if (index >= object.sections.size())
    return std::unexpected(object_error(fmt::format("section index {} out of range", index)));
  return object.sections[index];
}

ElfResult<std::string_view> section_name(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  const char* name = elf_strptr(object.elf.get(), object.section_names, header.name);
  if (!name) return std::unexpected(libelf_error());
  return std::string_view(name);
}

ElfResult<std::vector<std::uint8_t>> section_contents(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  if (header.type == SECTION_NOBITS) return std::vector<std::uint8_t>(header.size, 0);
  Elf_Scn* scn = section_handle(object, index);
  if (!scn) return std::unexpected(libelf_error());
  // Raw data: the bytes as stored, without any libelf conversion.
  Elf_Data* data = elf_rawdata(scn, nullptr);
  if (!data) return std::unexpected(libelf_error());
  std::span<const std::uint8_t> raw;
  if (data->d_size != 0) {
    if (!data->d_buf) return std::unexpected(object_error("section has no data"));
    raw = {static_cast<const std::uint8_t*>(data->d_buf), data->d_size};
  }
  if (!(header.flags & FLAG_COMPRESSED)) return std::vector<std::uint8_t>(raw.begin(), raw.end());

  ZEQ_TRY_ASSIGN(const CompressionHeader chdr, compression_header(raw, object.is64, object.little_endian));
  const auto stream = raw.subspan(chdr.header_size);
  std::vector<std::uint8_t> out;
  switch (chdr.type) {
    case COMPRESS_ZLIB: {
      ZEQ_TRY_ASSIGN(out, inflate_zlib(stream, chdr.size));
      break;
    }
    case COMPRESS_ZSTD: {
      ZEQ_TRY_ASSIGN(out, inflate_zstd(stream, chdr.size));
      break;
    }
    default:
      return std::unexpected(object_error(fmt::format("unsupported compression type {}", chdr.type)));
  }
  if (out.size() != chdr.size) return std::unexpected(object_error("compressed section smaller than its header says"));
  return out;
}

ElfResult<Symbol> read_symbol(const Object& object, std::size_t index) {
  if (!object.symbol_scn) return std::unexpected(object_error("object has no symbol table"));
  // libelf takes the index as an int.
  if (index >= object.symbol_count || index > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(object_error(fmt::format("symbol index {} out of range", index)));
  // libelf keeps the data it read at parse time; these calls only fetch it.
  Elf_Data* data = elf_getdata(object.symbol_scn, nullptr);
  if (!data) return std::unexpected(libelf_error());
  GElf_Sym sym;
  if (!gelf_getsym(data, static_cast<int>(index), &sym)) return std::unexpected(libelf_error());
  Symbol result;
  result.name = sym.st_name;
  result.value = sym.st_value;
  result.type = GELF_ST_TYPE(sym.st_info);
  result.binding = GELF_ST_BIND(sym.st_info);
  result.shndx = sym.st_shndx;
  if (result.shndx == INDEX_EXTENDED) {
    Elf_Data* extended_data =
        object.extended_index_scn ? elf_getdata(object.extended_index_scn, nullptr) : nullptr;
    if (!extended_data) return std::unexpected(object_error("missing extended section index table"));
    GElf_Word extended = 0;
    if (!gelf_getsymshndx(data, extended_data, static_cast<int>(index), &sym,
                          &extended))
      return std::unexpected(libelf_error());
    result.extended_index = extended;
  }
  return result;
}

ElfResult<std::string_view> symbol_name(const Object& object, const Symbol& symbol) {
  const char* name = elf_strptr(object.elf.get(), object.symbol_strings, symbol.name);
  if (!name) return std::unexpected(libelf_error());
  return std::string_view(name);
}

ElfResult<std::vector<Relocation>> decode_crel(std::span<const std::uint8_t> contents, bool is64) {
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
  std::vector<Relocation> entries;
  entries.reserve(count);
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
  return entries;
}

ElfResult<std::vector<Relocation>> relocations(const Object& object, std::size_t section) {
  if (section >= object.sections.size())
    return std::unexpected(object_error(fmt::format("section index {} out of range", section)));
  std::vector<Relocation> entries;
  for (std::size_t index : object.relocation_sections[section]) {
    const SectionHeader& header = object.sections[index];
    if (header.type == SECTION_CREL) {
      ZEQ_TRY_ASSIGN(const auto contents, section_contents(object, index));
      ZEQ_TRY_ASSIGN(const auto decoded, decode_crel(contents, object.is64));
      entries.insert(entries.end(), decoded.begin(), decoded.end());
      continue;
    }
    if (header.flags & FLAG_COMPRESSED)
      return std::unexpected(object_error("compressed relocation sections are not supported"));
    Elf_Scn* scn = section_handle(object, index);
    Elf_Data* data = scn ? elf_getdata(scn, nullptr) : nullptr;
    if (!data) return std::unexpected(libelf_error());
    const bool rela = header.type == SECTION_RELA;
    std::size_t entry_size = gelf_fsize(object.elf.get(), rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    if (entry_size == 0) return std::unexpected(libelf_error());
    std::size_t count = data->d_size / entry_size;
    if (count > static_cast<std::size_t>(INT32_MAX))
      return std::unexpected(object_error("too many relocation entries"));
    for (std::size_t i = 0; i < count; ++i) {
      Relocation entry;
      std::uint64_t info = 0;
      if (rela) {
        GElf_Rela rel;
        if (!gelf_getrela(data, static_cast<int>(i), &rel)) return std::unexpected(libelf_error());
        entry.offset = rel.r_offset;
        entry.addend = rel.r_addend;
        info = rel.r_info;
      } else {
        GElf_Rel rel;
        if (!gelf_getrel(data, static_cast<int>(i), &rel)) return std::unexpected(libelf_error());
        entry.offset = rel.r_offset;
        info = rel.r_info;
      }
      entry.type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      if (std::size_t sym = GELF_R_SYM(info); sym != 0) entry.target = {TargetKind::Symbol, sym};
      entries.push_back(entry);
    }
  }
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
