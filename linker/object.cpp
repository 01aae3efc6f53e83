// ELF32 little-endian object reading, in place: the file header and the
// section header table when parsed, then contents (decompressed with zlib or
// zstd when stored compressed), names, symbols and relocation entries (REL,
// RELA and CREL) on request, each checked as it is read. Every field is
// loaded byte-wise (support/bytes.hpp), so no table needs to be aligned in
// the file.
#include "linker/object.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::linker {
namespace {

// Sizes of the ELF32 records.
constexpr std::size_t FILE_HEADER_SIZE = 52;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::size_t SYMBOL_SIZE = 16;
constexpr std::size_t REL_SIZE = 8;
constexpr std::size_t RELA_SIZE = 12;
constexpr std::size_t WORD_SIZE = 4;
constexpr std::size_t COMPRESSION_HEADER_SIZE = 12;

// Building the message is kept off the hot path by the cold attribute. The index is put in front
// of the text, so callers such as section_name can pass on a lower-level message and still say
// which section it concerns.
[[gnu::cold]] ElfError section_error(std::size_t index, std::string_view what) {
  return object_error(fmt::format("section {}: {}", index, what));
}

[[gnu::cold]] ElfError symbol_error(std::size_t index, std::string_view what) {
  return object_error(fmt::format("symbol {}: {}", index, what));
}

// Whether `size` bytes from `offset` lie inside `total` bytes; no sum is formed,
// so nothing can overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return size <= total && offset <= total - size;
}

// Both passes of index_sections rely on this one test. If they disagreed on which sections count,
// the second pass would write outside the ranges sized by the first.
bool is_relocation_table(const SectionHeader& header) {
  return header.type == SECTION_REL || header.type == SECTION_RELA || header.type == SECTION_CREL;
}

// A table of fixed-size entries: a whole number of entries once read.
ElfResult<void> check_entry_table(std::size_t index, std::size_t size, std::size_t entry_size, std::string_view what) {
  // An empty table passes, as 0 is a multiple of every entry size. A RELA table of 20 bytes fails,
  // since 20 % 12 leaves 8.
  if (size % entry_size != 0)
    return std::unexpected(section_error(
        index, fmt::format("{} size 0x{:x} is not a whole number of 0x{:x}-byte entries", what, size, entry_size)));
  return {};
}

struct CompressionHeader {
  std::uint32_t type = 0;
  std::uint32_t size = 0;  // of the contents once decompressed
};

// The ELF32 compression header in front of compressed contents.
ElfResult<CompressionHeader> compression_header(std::size_t index, std::span<const std::uint8_t> stored) {
  // The whole 12-byte header must be present even though only two of its words are loaded, because
  // contents skips all 12 bytes to reach the stream.
  if (stored.size() < COMPRESSION_HEADER_SIZE)
    return std::unexpected(section_error(
        index, fmt::format("compressed contents (0x{:x} bytes) shorter than the 0x{:x}-byte compression header",
                           stored.size(), COMPRESSION_HEADER_SIZE)));
  // The type is at byte 0 and the decompressed size at byte 4; the alignment word at byte 8 is not
  // kept.
  const CompressionHeader header{load_le32(stored.data()), load_le32(stored.data() + 4)};
  if (header.type != COMPRESS_ZLIB && header.type != COMPRESS_ZSTD)
    return std::unexpected(section_error(index, fmt::format("unknown compression type {}", header.type)));
  return header;
}

[[gnu::cold]] ElfError larger_than_header(std::size_t index, std::uint32_t expected) {
  return section_error(
      index, fmt::format("decompresses to more than the 0x{:x} bytes its compression header gives", expected));
}

// A compressed section may claim at most this many times its stored stream.
// Tables (symbols, names, relocation entries) compress two to ten fold, so no
// real one comes near it, while deflate reaches 1032 and zstd thousands: a
// header that claims more is taken for a bomb and refused before anything is
// decompressed. It keeps what a link holds within a small multiple of the
// object it was given, as it is for an object stored whole (whose tables lie
// inside it), whatever the headers say. A loadable section may also claim its
// header size, which the image it goes into holds anyway (the link first
// requires the two to be equal).
constexpr std::uint64_t MAX_EXPANSION = 64;

ElfResult<void> check_claim(std::size_t index, const SectionHeader& header, const CompressionHeader& compression,
                            std::size_t stream) {
  if (compression.size <= MAX_EXPANSION * stream) return {};
  if (is_loadable(header) && compression.size <= header.size) return {};
  return std::unexpected(section_error(
      index, fmt::format("compression header gives 0x{:x} bytes, more than {} times its 0x{:x}-byte stream",
                         compression.size, MAX_EXPANSION, stream)));
}

// The output never grows past `expected` (the header's claim, checked by
// check_claim), whatever the stream would yield.
ElfResult<void> inflate_zlib(std::size_t index, std::span<const std::uint8_t> input, std::uint32_t expected,
                             std::vector<std::uint8_t>& output) {
  // Zeroing the stream leaves its allocator hooks null, which makes zlib use its own allocation
  // functions; inflateInit reads these fields, so they must be set first.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected(section_error(index, "zlib cannot be initialised"));
  // Created only after inflateInit has succeeded, so that inflateEnd releases zlib's state on
  // every return below, errors included.
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&stream, inflateEnd);
  std::uint8_t chunk[16384];
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());  // below 4 GiB: it came from a 32-bit section size
  for (int status = Z_OK; status != Z_STREAM_END;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    // A stream that stops early ends up here with no input left and no progress possible; zlib
    // then returns Z_BUF_ERROR, which the next test refuses, so the loop cannot spin on a
    // truncated stream.
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END)
      return std::unexpected(section_error(index, "zlib stream is corrupt or cut short"));
    const std::size_t produced = sizeof chunk - stream.avail_out;
    // The subtraction cannot wrap, because output starts empty and this test keeps its size at or
    // below expected. With expected at 20000 and a first chunk of 16384, the second may yield at
    // most 3616 bytes.
    if (produced > expected - output.size()) return std::unexpected(larger_than_header(index, expected));
    output.insert(output.end(), chunk, chunk + produced);
  }
  // Reaching the end marker with too few bytes is not an error here; contents compares the final
  // size with the header.
  return {};
}

ElfResult<void> inflate_zstd(std::size_t index, std::span<const std::uint8_t> input, std::uint32_t expected,
                             std::vector<std::uint8_t>& output) {
  // The deleter frees the context on each return path, and ZSTD_freeDCtx accepts the null pointer
  // left by a failed creation.
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return std::unexpected(section_error(index, "zstd cannot be initialised"));
  std::uint8_t chunk[16384];
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{chunk, sizeof chunk, 0};
    const std::size_t status = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(status)) return std::unexpected(section_error(index, "zstd stream is corrupt"));
    // As in inflate_zlib, output never exceeds expected, so the difference stays non-negative and
    // the limit is enforced before the chunk is appended.
    if (out.pos > expected - output.size()) return std::unexpected(larger_than_header(index, expected));
    output.insert(output.end(), chunk, chunk + out.pos);
    // A status of 0 means a frame is fully decoded and flushed. If input remains, the loop goes on
    // and the next frame's output is appended to this one's. If the input is used up but the chunk
    // was filled, another round is needed, because the decoder may still hold output.
    if (status == 0 && in.pos == in.size) return {};
    // Input used up and the decoder could not even fill the buffer: the frame is cut short.
    if (in.pos == in.size && out.pos < out.size)
      return std::unexpected(section_error(index, "zstd stream is cut short"));
  }
}

// Reads the unsigned and signed LEB128 numbers of a CREL section.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool failed = false;

  // Reading past the end sets failed, which is never cleared, and returns 0 without moving.
  // Callers can therefore do several reads in a row and test failed once, as decode_crel does for
  // each entry.
  std::uint8_t byte() {
    if (at >= bytes.size()) {
      failed = true;
      return 0;
    }
    return bytes[at++];
  }
  // Seven bits per byte, lowest group first, with the top bit set on each byte but the last. The
  // bytes e5 8e 26 give 0x65 + (0x0e << 7) + (0x26 << 14) = 624485.
  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = byte();
      if (failed) return 0;
      // Shifting a 64-bit value by 64 or more is undefined, so later groups are read past but
      // contribute nothing.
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
    // Bit 0x40 of the last byte is the sign, copied into all higher bits: the single byte 7f gives
    // -1, while 3f gives 63. Once shift has reached 64 there are no higher bits left to fill.
    if (shift < 64 && (b & 0x40)) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }
};

// Room for `count` more entries. The capacity at least doubles when it grows,
// so that the tables of a section, or of a whole link, appended one after
// another cost time linear in their entries: reserving exactly each next
// table's entries would copy every earlier entry once per table.
void make_room(std::vector<Relocation>& entries, std::size_t count) {
  if (entries.capacity() - entries.size() >= count) return;
  entries.reserve(std::max(entries.size() + count, 2 * entries.capacity()));
}

// Appends the entries of a REL or RELA table (a whole number of entries).
void decode_table(std::span<const std::uint8_t> table, bool rela, std::vector<Relocation>& entries) {
  const std::size_t entry_size = rela ? RELA_SIZE : REL_SIZE;
  make_room(entries, table.size() / entry_size);
  for (std::size_t at = 0; at < table.size(); at += entry_size) {
    const std::uint8_t* entry = table.data() + at;
    const std::uint32_t info = load_le32(entry + 4);
    Relocation relocation;
    relocation.offset = load_le32(entry);
    relocation.type = info & 0xff;
    if (const std::uint32_t symbol = info >> 8; symbol != 0) relocation.target = {TargetKind::Symbol, symbol};
    if (rela) relocation.addend = static_cast<std::int32_t>(load_le32(entry + 8));
    entries.push_back(relocation);
  }
}

// The file header and the section header table.
ElfResult<Object> read_header(std::span<const std::uint8_t> file) {
  static constexpr std::uint8_t MAGIC[] = {0x7f, 'E', 'L', 'F'};
  // The magic is tested before the full header size, so a short file of another kind is reported
  // as not being ELF, while a truncated ELF file gets the size message.
  if (file.size() < sizeof MAGIC || !std::equal(std::begin(MAGIC), std::end(MAGIC), file.begin()))
    return std::unexpected(object_error("not an ELF object"));
  if (file.size() < FILE_HEADER_SIZE)
    return std::unexpected(object_error(fmt::format(
        "object is 0x{:x} bytes, shorter than an ELF32 file header (0x{:x} bytes)", file.size(), FILE_HEADER_SIZE)));
  if (file[4] != 1 || file[5] != 1)
    return std::unexpected(
        object_error(fmt::format("not a little-endian ELF32 object (class {}, data encoding {})", file[4], file[5])));
  // Does no bounds check of its own: the offsets passed to it lie within the 52 header bytes
  // already known to be present.
  auto half = [&](std::size_t at) { return load_le<std::uint16_t>(file.data() + at); };

  Object object;
  object.file = file;
  const std::uint32_t table = load_le32(file.data() + 32);  // e_shoff
  // The returned object has section_count 0, so section_header refuses every index and the
  // remaining header fields are not examined.
  if (table == 0) return object;                            // no sections at all
  if (const std::uint16_t entry = half(46); entry != SECTION_HEADER_SIZE)
    return std::unexpected(
        object_error(fmt::format("section header entry size 0x{:x} is not 0x{:x}", entry, SECTION_HEADER_SIZE)));
  auto table_error = [&](std::uint64_t count) {
    return object_error(fmt::format(
        "section header table at offset 0x{:x} (0x{:x} bytes) runs past the end of the object (0x{:x} bytes)", table,
        count * SECTION_HEADER_SIZE, file.size()));
  };
  // With extended numbering e_shnum is 0 and section 0's sh_size holds the count.
  std::uint64_t count = half(48);
  // Section 0's header has to lie in the file before its size word, 20 bytes into the header, can
  // be read as the count.
  if (count == 0) {
    if (!inside(table, SECTION_HEADER_SIZE, file.size())) return std::unexpected(table_error(1));
    count = load_le32(file.data() + table + 20);
  }
  // count * 40 cannot overflow 64 bits: count is at most 2^32 - 1.
  if (!inside(table, count * SECTION_HEADER_SIZE, file.size())) return std::unexpected(table_error(count));
  // Set only once the whole table is known to fit. This is what lets header_at read any index
  // below section_count without a check. Both fields must be filled in before the header_at call
  // below.
  object.section_count = static_cast<std::size_t>(count);
  object.header_table = table;

  std::size_t names = half(50);  // e_shstrndx; 0 when there is no section name table
  // An index too large for the 16-bit field is stored as the escape 0xffff, with the real one in
  // section 0's link. Without sections there is no header to consult, so the escape stays as it is
  // and fails the range test below.
  if (names == INDEX_EXTENDED && object.section_count != 0) names = header_at(object, 0).link;
  if (names != 0 && names >= object.section_count)
    return std::unexpected(object_error(
        fmt::format("section name string table index {} out of range ({} sections)", names, object.section_count)));
  object.section_names = names;
  return object;
}

// Object::symbol_table, and relocation_start and relocation_tables from the
// relocation sections' sh_info (one that names no section applies to
// nothing): found from the headers alone.
void index_sections(Object& object) {
  // A counting sort in two passes. Take 5 sections where 3 and 4 are relocation tables for section
  // 1: counting gives 0 0 2 0 0 0, the running sum gives 0 0 2 2 2 2, and section 1 owns the range
  // from 0 up to 2.
  const std::size_t count = object.section_count;
  // One slot more than there are sections, so that the end of the last section's range can be read
  // as relocation_start[section + 1]; with no sections a single 0 remains.
  object.relocation_start.assign(count + 1, 0);
  for (std::size_t i = 1; i < count; ++i) {
    const SectionHeader header = header_at(object, i);
    // The first symbol table wins. Since the loop starts at 1, index 0 is free to mean that none
    // was found.
    if (header.type == SECTION_SYMTAB && object.symbol_table == 0) object.symbol_table = i;
    // Counted one slot further on, so that the running sum turns slot i into the start of section
    // i's range rather than its end.
    if (is_relocation_table(header) && header.info < count) ++object.relocation_start[header.info + 1];
  }
  for (std::size_t i = 0; i < count; ++i) object.relocation_start[i + 1] += object.relocation_start[i];
  object.relocation_tables.resize(object.relocation_start[count]);
  // A cursor per section, copied so that filling the ranges leaves relocation_start intact. The
  // final element is dropped because it is the total and starts no range.
  std::vector<std::uint32_t> next(object.relocation_start.begin(), object.relocation_start.end() - 1);
  for (std::size_t i = 1; i < count; ++i)
    if (const SectionHeader header = header_at(object, i); is_relocation_table(header) && header.info < count)
      object.relocation_tables[next[header.info]++] = {
          static_cast<std::uint32_t>(i), header.type, static_cast<std::uint32_t>(header.flags),
          static_cast<std::uint32_t>(header.offset), static_cast<std::uint32_t>(header.size)};
}

// The NUL-terminated string at `offset` of a table that could be read; the
// message names the offset and the table, the callers add whose name it is.
ElfResult<std::string_view> string_at(const StringTable& table, std::uint64_t offset) {
  // Requires table.data to hold a value; section_name and symbol_name return its error before
  // coming here.
  const std::span<const std::uint8_t> bytes = table.data->bytes();
  // Also refuses every offset when the table is empty, and guarantees that memchr below has at
  // least one byte to search.
  if (offset >= bytes.size())
    return std::unexpected(
        object_error(fmt::format("name offset 0x{:x} outside string table {}", offset, table.section)));
  const auto* start = bytes.data() + offset;
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, bytes.size() - offset));
  if (!end)
    return std::unexpected(
        object_error(fmt::format("name at offset 0x{:x} runs past the end of string table {}", offset, table.section)));
  // The view points into the table's own bytes, with no copy made. For a decompressed table it
  // lasts only as long as that StringTable's data.
  return std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
}

// A string table for names: the section must be one, and its contents readable.
StringTable string_table(const Object& object, std::size_t index, std::string_view what) {
  StringTable table;
  // The index must already be in range, since header_at does not check it: read_header has checked
  // the section name table's, and read_symbol_table checks the link.
  table.section = index;
  const SectionHeader header = header_at(object, index);
  if (header.type != SECTION_STRTAB)
    table.data =
        std::unexpected(section_error(index, fmt::format("{} is not a string table (type 0x{:x})", what, header.type)));
  else
    table.data = section_data(object, index);
  return table;
}

}  // namespace

ElfResult<Object> parse_object(std::span<const std::uint8_t> buffer) {
  // The header table must be validated first, as index_sections walks it with the unchecked
  // header_at.
  ZEQ_TRY_ASSIGN(Object object, read_header(buffer));
  index_sections(object);
  return object;
}

SectionHeader header_at(const Object& object, std::size_t index) {
  const std::uint8_t* at = object.file.data() + object.header_table + index * SECTION_HEADER_SIZE;
  // Positional, so the order must match the fields of SectionHeader. The address at byte 12 and
  // the entry size at byte 36 are left out.
  return {load_le32(at),      load_le32(at + 4),  load_le32(at + 8),  load_le32(at + 16),
          load_le32(at + 20), load_le32(at + 24), load_le32(at + 28), load_le32(at + 32)};
}

ElfResult<SectionHeader> section_header(const Object& object, std::size_t index) {
  if (index >= object.section_count)
    return std::unexpected(
        object_error(fmt::format("section index {} out of range ({} sections)", index, object.section_count)));
  return header_at(object, index);
}

namespace {

// The bytes section `index` occupies in the file, checked to lie inside it.
ElfResult<std::span<const std::uint8_t>> stored_contents(const Object& object, std::size_t index,
                                                         const SectionHeader& header) {
  if (!inside(header.offset, header.size, object.file.size()))
    return std::unexpected(section_error(
        index, fmt::format("contents at offset 0x{:x} (0x{:x} bytes) run past the end of the object (0x{:x} bytes)",
                           header.offset, header.size, object.file.size())));
  return object.file.subspan(static_cast<std::size_t>(header.offset), static_cast<std::size_t>(header.size));
}

// The contents of section `index`, whose header the caller has read.
ElfResult<SectionData> contents(const Object& object, std::size_t index, const SectionHeader& header) {
  SectionData data;
  if (header.type == SECTION_NOBITS) {
    data.decoded.assign(static_cast<std::size_t>(header.size), 0);
    data.is_decoded = true;
    return data;
  }
  // A compressed section has at least its compression header, even an empty one.
  if (header.size == 0 && !(header.flags & FLAG_COMPRESSED)) return data;
  ZEQ_TRY_ASSIGN(data.stored, stored_contents(object, index, header));
  if (!(header.flags & FLAG_COMPRESSED)) return data;

  ZEQ_TRY_ASSIGN(const CompressionHeader compression, compression_header(index, data.stored));
  const auto stream = data.stored.subspan(COMPRESSION_HEADER_SIZE);
  ZEQ_TRY(check_claim(index, header, compression, stream.size()));
  std::vector<std::uint8_t>& output = data.decoded;
  output.reserve(compression.size);
  data.is_decoded = true;
  if (compression.type == COMPRESS_ZLIB)
    ZEQ_TRY(inflate_zlib(index, stream, compression.size, output));
  else
    ZEQ_TRY(inflate_zstd(index, stream, compression.size, output));
  if (output.size() != compression.size)
    return std::unexpected(
        section_error(index, fmt::format("decompresses to 0x{:x} bytes, its compression header gives 0x{:x}",
                                         output.size(), compression.size)));
  data.stored = {};
  return data;
}

}  // namespace

ElfResult<SectionData> section_data(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  return contents(object, index, header);
}

ElfResult<std::uint64_t> content_size(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  if (!(header.flags & FLAG_COMPRESSED) || header.type == SECTION_NOBITS) return header.size;
  ZEQ_TRY_ASSIGN(const std::span<const std::uint8_t> stored, stored_contents(object, index, header));
  ZEQ_TRY_ASSIGN(const CompressionHeader compression, compression_header(index, stored));
  return compression.size;
}

StringTable section_names(const Object& object) {
  // The failure is kept in the table rather than returned, so it surfaces only when section_name
  // is asked for a name.
  if (object.section_names == 0) {
    StringTable none;
    none.data = std::unexpected(object_error("object has no section name string table"));
    return none;
  }
  return string_table(object, object.section_names, "section name string table");
}

ElfResult<std::string_view> section_name(const Object& object, const StringTable& names, std::size_t index) {
  // The index is checked before the name table, so a bad index is reported as such even when no
  // names can be read.
  ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, index));
  if (!names.data) return std::unexpected(names.data.error());
  auto name = string_at(names, header.name);
  // Rewrapped to say whose name failed, since string_at knows only the offset and the string
  // table.
  if (!name) return std::unexpected(section_error(index, name.error().message));
  return *name;
}

ElfResult<SymbolTable> read_symbol_table(const Object& object) {
  SymbolTable table;
  // The count of 0 makes check_symbol_index refuse every index, so callers need no separate test
  // for a missing table.
  if (object.symbol_table == 0) return table;
  const std::size_t sections = object.section_count;
  table.section = object.symbol_table;
  ZEQ_TRY_ASSIGN(table.entries, section_data(object, table.section));
  // Measured on the contents after decompression; the size in the section header would be that of
  // the compressed bytes.
  const std::size_t size = table.entries.bytes().size();
  ZEQ_TRY(check_entry_table(table.section, size, SYMBOL_SIZE, "symbol table"));
  table.count = size / SYMBOL_SIZE;

  const std::uint32_t link = header_at(object, table.section).link;
  // A bad link is recorded in names and does not fail the read, so symbols can still be fetched
  // and only their names are unavailable.
  if (link == 0 || link >= sections) {
    table.names.section = link;
    table.names.data = std::unexpected(section_error(
        table.section, fmt::format("symbol string table index {} out of range ({} sections)", link, sections)));
  } else {
    table.names = string_table(object, link, "symbol string table");
  }

  for (std::size_t i = 1; i < sections; ++i) {
    const SectionHeader section = header_at(object, i);
    // The table has to link back to this symbol table, as one belonging to another would not match
    // its entries. The first match ends the search.
    if (section.type != SECTION_SYMTAB_SHNDX || section.link != table.section) continue;
    table.extended_section = i;
    table.extended = section_data(object, i);
    // Only contents that were read can be measured. Either failure, reading or size, ends up in
    // table.extended and is returned by read_symbol when a symbol has the escape index.
    if (table.extended)
      if (auto whole = check_entry_table(i, table.extended->bytes().size(), WORD_SIZE, "extended section index table");
          !whole)
        table.extended = std::unexpected(whole.error());
    break;
  }
  return table;
}

ElfError symbol_index_error(const SymbolTable& table, std::size_t index) {
  return object_error(fmt::format("symbol index {} out of range ({} symbols)", index, table.count));
}

ElfResult<Symbol> read_symbol(const SymbolTable& table, std::size_t index) {
  // Has to come before the entry pointer is formed; below count, all 16 bytes of the entry are
  // inside the table.
  ZEQ_TRY(check_symbol_index(table, index));
  const std::uint8_t* entry = table.entries.bytes().data() + index * SYMBOL_SIZE;  // Elf32_Sym
  Symbol symbol;
  symbol.name = load_le32(entry);
  symbol.value = load_le32(entry + 4);
  // One byte holds both fields, type in the low half and binding in the high half: 0x12 is a
  // global function.
  symbol.type = entry[12] & 0xf;
  symbol.binding = entry[12] >> 4;
  symbol.shndx = load_le<std::uint16_t>(entry + 14);
  if (symbol.shndx == INDEX_EXTENDED) [[unlikely]] {
    // Tested before table.extended, which by default holds empty contents and would otherwise lead
    // to the less exact message about a missing entry.
    if (table.extended_section == 0)
      return std::unexpected(symbol_error(index, "extended section index without an extended section index table"));
    if (!table.extended) return std::unexpected(table.extended.error());
    const std::span<const std::uint8_t> indices = table.extended->bytes();
    // The extended table may have fewer entries than the symbol table, so its own length is
    // checked; dividing the length avoids multiplying the index.
    if (index >= indices.size() / WORD_SIZE)
      return std::unexpected(
          symbol_error(index, fmt::format("no entry in extended section index table {}", table.extended_section)));
    symbol.extended_index = load_le32(indices.data() + index * WORD_SIZE);
  }
  return symbol;
}

ElfResult<std::string_view> symbol_name(const SymbolTable& table, std::size_t index, const Symbol& symbol) {
  // Returned unchanged, because the fault concerns the whole string table and not this symbol.
  if (!table.names.data) [[unlikely]]
    return std::unexpected(table.names.data.error());
  auto name = string_at(table.names, symbol.name);
  if (!name) [[unlikely]]
    return std::unexpected(symbol_error(index, name.error().message));
  return *name;
}

ElfResult<void> decode_crel(std::span<const std::uint8_t> contents, std::vector<Relocation>& entries) {
  Reader reader{contents};
  const std::uint64_t header = reader.uleb();
  if (reader.failed) return std::unexpected(object_error("CREL header is cut short"));
  const std::uint64_t count = header / 8;
  const bool has_addend = header & 4;
  const unsigned flag_bits = has_addend ? 3 : 2;
  const unsigned shift = header % 4;
  // Every entry takes at least one byte; this also bounds the reservation.
  if (count > contents.size())
    return std::unexpected(object_error(fmt::format(
        "CREL section of 0x{:x} bytes cannot hold the {} entries its header gives", contents.size(), count)));
  std::uint32_t offset = 0, addend = 0, symbol_index = 0, type = 0;
  make_room(entries, static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t first = reader.byte();
    // Offsets, symbol indices, types and addends are 32-bit fields that wrap.
    offset += first >> flag_bits;
    if (first >= 0x80) offset += static_cast<std::uint32_t>((reader.uleb() << (7 - flag_bits)) - (0x80 >> flag_bits));
    if (first & 1) symbol_index += static_cast<std::uint32_t>(reader.sleb());
    if (first & 2) type += static_cast<std::uint32_t>(reader.sleb());
    if ((first & 4) && has_addend) addend += static_cast<std::uint32_t>(reader.sleb());
    if (reader.failed) return std::unexpected(object_error(fmt::format("CREL entry {} is cut short", i)));
    Relocation entry;
    entry.offset = static_cast<std::uint32_t>(offset << shift);
    entry.type = type;
    if (symbol_index != 0) entry.target = {TargetKind::Symbol, symbol_index};
    entry.addend = static_cast<std::int32_t>(addend);
    entries.push_back(entry);
  }
  return {};
}

namespace {

// Appends the entries of relocation table `table` (its section index) of the
// given form, whose contents are `stored`, checking that they are whole.
ElfResult<void> decode_relocations(std::uint32_t table, std::uint32_t type, std::span<const std::uint8_t> stored,
                                   std::vector<Relocation>& entries) {
  if (type == SECTION_RELA) {
    ZEQ_TRY(check_entry_table(table, stored.size(), RELA_SIZE, "relocation table"));
    decode_table(stored, true, entries);
  } else if (type == SECTION_REL) {
    ZEQ_TRY(check_entry_table(table, stored.size(), REL_SIZE, "relocation table"));
    decode_table(stored, false, entries);
  } else if (auto decoded = decode_crel(stored, entries); !decoded) {
    return std::unexpected(section_error(table, decoded.error().message));
  }
  return {};
}

ElfResult<void> check_section(const Object& object, std::size_t section) {
  if (section >= object.section_count)
    return std::unexpected(
        object_error(fmt::format("section index {} out of range ({} sections)", section, object.section_count)));
  return {};
}

}  // namespace

ElfResult<void> read_relocations(const Object& object, std::size_t section, DecompressedTables& kept,
                                 std::vector<Relocation>& entries) {
  ZEQ_TRY(check_section(object, section));
  for (std::uint32_t at = object.relocation_start[section]; at < object.relocation_start[section + 1]; ++at) {
    const Object::RelocationTable& relocations = object.relocation_tables[at];
    SectionHeader header;
    header.type = relocations.type;
    header.flags = relocations.flags;
    header.offset = relocations.offset;
    header.size = relocations.size;
    ZEQ_TRY_ASSIGN(SectionData data, contents(object, relocations.section, header));
    ZEQ_TRY(decode_relocations(relocations.section, relocations.type, data.bytes(), entries));
    if (data.is_decoded) kept.contents.emplace(at, std::move(data.decoded));
  }
  return {};
}

ElfResult<void> kept_relocations(const Object& object, std::size_t section, const DecompressedTables& kept,
                                 std::vector<Relocation>& entries) {
  ZEQ_TRY(check_section(object, section));
  for (std::uint32_t at = object.relocation_start[section]; at < object.relocation_start[section + 1]; ++at) {
    const Object::RelocationTable& relocations = object.relocation_tables[at];
    std::span<const std::uint8_t> stored;
    if (relocations.flags & FLAG_COMPRESSED) {
      const auto found = kept.contents.find(at);
      if (found == kept.contents.end()) [[unlikely]]
        return std::unexpected(section_error(relocations.section, "relocation table was never read"));
      stored = found->second;
    } else if (inside(relocations.offset, relocations.size, object.file.size())) [[likely]] {
      stored = object.file.subspan(relocations.offset, relocations.size);
    } else {
      return std::unexpected(section_error(relocations.section, "relocation table was never read"));
    }
    ZEQ_TRY(decode_relocations(relocations.section, relocations.type, stored, entries));
  }
  return {};
}

bool is_loadable(const SectionHeader& section) {
  // Ordinary data must be allocated, and thread-local sections are excluded unless they are also
  // executable.
  if (section.type == SECTION_PROGBITS)
    return (section.flags & FLAG_ALLOC) && ((section.flags & FLAG_EXECINSTR) || !(section.flags & FLAG_TLS));
  // The alloc flag is not asked for here, unlike for SECTION_PROGBITS; only thread-local zero data
  // is turned away.
  if (section.type == SECTION_NOBITS) return !(section.flags & FLAG_TLS);
  return false;
}

bool is_local(const Symbol& symbol) { return symbol.binding == BINDING_LOCAL; }

bool is_undefined(const Symbol& symbol) { return symbol.shndx == INDEX_UNDEFINED; }

// ELF gives source file symbols the absolute index too, so they are excluded by type.
bool is_absolute(const Symbol& symbol) { return symbol.shndx == INDEX_ABSOLUTE && symbol.type != SYMBOL_FILE; }

std::optional<std::size_t> symbol_section(const Symbol& symbol) {
  if (symbol.shndx == INDEX_UNDEFINED) return std::nullopt;
  if (symbol.shndx < INDEX_RESERVED) return symbol.shndx;
  // The escape lies in the reserved range and is resolved through the index read_symbol stored,
  // with 0 meaning no section. The result is not compared with the section count here, so use it
  // with section_header, which checks, before header_at.
  if (symbol.shndx == INDEX_EXTENDED && symbol.extended_index != 0) return symbol.extended_index;
  return std::nullopt;
}

bool is_definition(const Symbol& symbol, std::string_view name) {
  if (symbol.shndx == INDEX_UNDEFINED) return false;
  // Excludes absolute and common symbols, while the escape passes because it stands for an
  // ordinary section whose index did not fit.
  if (symbol.shndx >= INDEX_RESERVED && symbol.shndx != INDEX_EXTENDED) return false;
  if (symbol.type == SYMBOL_OBJECT || symbol.type == SYMBOL_FUNC) return true;
  // A local untyped "$d" is refused, but a global "$d" or a local "loop" counts as a definition.
  if (symbol.type == SYMBOL_NOTYPE) return !is_local(symbol) || !name.starts_with('$');
  // Section and file symbols, and any other type, define nothing by this rule.
  return false;
}

}  // namespace zeq::linker
