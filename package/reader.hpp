// The package reader: the bytes of a whole .zeqexe file back into the package
// model. Package files come from outside, so the reader trusts nothing in them:
// it checks the stream framing against the file's length and a size bound
// (MAX_PACKAGE_BYTES), bounds the message library's work by that length,
// checks the schema version, target and tile memory window, and validates the
// model it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <variant>

#include "package/application.hpp"
#include "package/source.hpp"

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

// Pointer hops from the root to the deepest object of the schema are 5; the
// limit leaves room for readers of later, deeper schemas without allowing the
// deep recursion that a hostile message would ask for.
inline constexpr int NESTING_LIMIT = 16;

// How many words the message library may traverse for a file of `size` bytes:
// twice its words (used by tests). Every object of a package written by the
// writer is read once, so a real package needs at most its own size; a
// hostile file whose pointers share objects stops at this bound instead of
// making the reader allocate without limit.
std::uint64_t traversal_limit_words(std::size_t size);

// Why a package could not be read: the source's input/output error, or what
// is wrong with the bytes it gave.
using ReadError = std::variant<std::error_code, PackageError>;

// The Application in the file `source` gives, read once and as far as its
// segment table announces, or the first problem found: the source's error;
// Invalid for framing, header and validation failures (with the model's own
// message for the latter); Capnp for what the message library rejects. A
// source that knows its size and disagrees with the framing is refused before
// the rest is read; a stream is read up to the announced size (at most
// MAX_PACKAGE_BYTES) and then tested for one byte more. The model owns its
// bytes: nothing refers to the source afterwards.
std::expected<Application, ReadError> read_application(ByteSource& source);

}  // namespace zeq::package
