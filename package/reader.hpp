// The package reader: the bytes of a whole .zeqexe file back into the package
// model. Package files come from outside, so the reader trusts nothing in them:
// it checks the stream framing against the file's length and a size bound
// (MAX_PACKAGE_BYTES), bounds the message
// library's work by that length, checks the schema version, target and tile
// memory window, and validates the model it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "package/application.hpp"
#include "support/shared_bytes.hpp"

namespace zeq::package {

// The most segments a package's segment table may announce. The writer's
// growing segments stay far below it for any model that fits the format.
inline constexpr std::uint64_t MAX_MESSAGE_SEGMENTS = 512;

// The largest package the reader accepts, table and segments together: 2 GiB.
// A package whose every tile of the largest build (1472) filled the whole
// tile memory window would be under 0.9 GiB. Files are read as far as their
// segment table announces, and a table that announces more is refused
// before anything else is read, so a stream (a pipe, a device) never makes a
// reader hold more than this.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{1} << 31;

// The framing, one step at a time, for a caller that reads a file as far as
// its segment table says (read_application runs the same checks on a whole
// file). The steps, each with the reader's own messages:
//   - segment_table_bytes: from the file's first 4 bytes, the size of the
//     segment table, or the error for too many segments;
//   - message_bytes: from the whole table, the size of the message (table
//     included), or the error for more than MAX_PACKAGE_BYTES;
//   - check_file_size: the message size against the file's, for the errors
//     of a truncated file and of bytes after the message.
PackageResult<std::uint64_t> segment_table_bytes(std::span<const std::uint8_t> head);
PackageResult<std::uint64_t> message_bytes(std::span<const std::uint8_t> table);
PackageResult<void> check_file_size(std::uint64_t message_size, std::uint64_t file_size);

// Pointer hops from the root to the deepest object of the schema are 5; the
// limit leaves room for readers of later, deeper schemas without allowing the
// deep recursion that a hostile message would ask for.
inline constexpr int NESTING_LIMIT = 16;

// How many words the message library may traverse for a file of `size` bytes:
// twice its words. Every object of a package written by the writer is read
// once, so a real package needs at most its own size; a hostile file whose
// pointers share objects stops at this bound instead of making the reader
// allocate without limit.
std::uint64_t traversal_limit_words(std::size_t size);

// The Application in `bytes` (the whole file), or the first problem found:
// Invalid for framing, header and validation failures (with the model's own
// message for the latter), Capnp for what the message library rejects.
// The model's segment bytes are shared with `file` (which need not be word
// aligned: unaligned bytes are copied once, whole), so they keep its memory
// alive.
PackageResult<Application> read_application(const SharedBytes& file);

}  // namespace zeq::package
