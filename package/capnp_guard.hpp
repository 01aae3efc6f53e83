// The edge between the message library, which reports failures by throwing
// kj::Exception, and the package code, which returns PackageError values.
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <kj/exception.h>

#include "package/package_error.hpp"
#include "support/out_of_memory.hpp"

namespace zeq::package {

// The library's way of saying that an allocation failed: a calloc of a
// segment that fails is an OVERLOADED exception that quotes the system's text
// for ENOMEM ("calloc(size, sizeof(word)): Cannot allocate memory; size = N").
inline bool is_out_of_memory(const kj::Exception& error) {
  return error.getType() == kj::Exception::Type::OVERLOADED &&
         std::string_view(error.getDescription().cStr()).find(std::strerror(ENOMEM)) != std::string_view::npos;
}

// Runs one step that uses the message library; whatever it throws stays here
// and comes back as a Capnp error, except running out of memory, which is not
// the package's error: it leaves as std::bad_alloc for its one owner
// (support/out_of_memory.hpp), whichever way the library said it.
template <typename Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return std::forward<Step>(step)();
  } catch (const kj::Exception& error) {
    if (is_out_of_memory(error)) out_of_memory();
    return std::unexpected(capnp_error(std::string(error.getDescription().cStr())));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    return std::unexpected(capnp_error(error.what()));
  }
}

}  // namespace zeq::package
