// Error propagation for functions that return std::expected: the one way the
// code base passes an error up unchanged.
//
//   ZEQ_TRY(write_header(out));                 // returns the error, if any
//   ZEQ_TRY_ASSIGN(auto bytes, read_input(path, LIMIT)); // declares bytes = *result
//   ZEQ_TRY_ASSIGN(total, checked_add(a, b));    // assigns to an existing name
//
// Both evaluate the expression once into a uniquely named temporary and move
// the error out of it, so they work in any function whose own std::expected
// error type can be built from the expression's error type.
#pragma once

#include <expected>
#include <utility>

#define ZEQ_EXPECTED_CONCAT_INNER(a, b) a##b
#define ZEQ_EXPECTED_CONCAT(a, b) ZEQ_EXPECTED_CONCAT_INNER(a, b)
#define ZEQ_EXPECTED_TEMPORARY ZEQ_EXPECTED_CONCAT(zeq_try_result_, __COUNTER__)

// The expression may contain commas (template arguments), hence the variadic form.
#define ZEQ_TRY(...) ZEQ_TRY_IMPL(ZEQ_EXPECTED_TEMPORARY, __VA_ARGS__)
#define ZEQ_TRY_IMPL(temporary, ...)                                          \
  do {                                                                        \
    auto&& temporary = (__VA_ARGS__);                                         \
    if (!temporary) return ::std::unexpected(::std::move(temporary).error()); \
  } while (false)

#define ZEQ_TRY_ASSIGN(var, ...) ZEQ_TRY_ASSIGN_IMPL(ZEQ_EXPECTED_TEMPORARY, var, __VA_ARGS__)
#define ZEQ_TRY_ASSIGN_IMPL(temporary, var, ...)                            \
  auto temporary = (__VA_ARGS__);                                           \
  if (!temporary) return ::std::unexpected(::std::move(temporary).error()); \
  var = ::std::move(*temporary)
