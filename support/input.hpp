// One way to read an input. Every file or stream that a tool reads goes
// through here with the bound chosen for that input, and is refused past it
// with one message that names the input and the bound, so that a huge file,
// an endless device (/dev/zero) or a product that claims gigabytes costs at
// most its bound and one byte. An input that is only hashed is streamed in
// chunks and never held whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zeq {

// The bound of one input: how messages name it ("symbols file") and the most
// bytes it may hold. Each input's bound is defined once, beside the code that
// owns that input.
struct InputLimit {
  std::string_view what;
  std::uint64_t bytes = 0;
};

enum class InputFailure {
  System,    // opening or reading failed: `system` says why
  TooLarge,  // the input holds more than its bound
};

struct InputError {
  InputFailure failure = InputFailure::System;
  std::error_code system;
  std::string name;  // the path, or the caller's name of a descriptor
  InputLimit limit;

  // The system's message, or "{what} {name} holds more than {bytes} bytes".
  std::string message() const;
};

template <typename T>
using InputResult = std::expected<T, InputError>;

// All of the file at `path`, at most `limit.bytes` of it.
InputResult<std::vector<std::uint8_t>> read_input(const std::filesystem::path& path, const InputLimit& limit);

// All that is left to read on `fd` (named `name` in messages), at most
// `limit.bytes` of it. The descriptor stays open.
InputResult<std::vector<std::uint8_t>> read_input(int fd, std::string_view name, const InputLimit& limit);

// The same reads, handed to `chunk` piece by piece as they arrive instead of
// being kept: for inputs that are only hashed or compared. Past the bound
// nothing more is handed over and the read fails.
using InputChunk = std::function<void(std::span<const std::uint8_t>)>;
InputResult<std::uint64_t> stream_input(const std::filesystem::path& path, const InputLimit& limit,
                                        const InputChunk& chunk);
InputResult<std::uint64_t> stream_input(int fd, std::string_view name, const InputLimit& limit,
                                        const InputChunk& chunk);

// One read into `buffer`, retried when interrupted: how many bytes came, 0
// at the end. The one system read beneath the functions above, and beneath
// readers that stop where their format ends and bound the input themselves
// (a package's message, by its segment table).
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> buffer);

}  // namespace zeq
