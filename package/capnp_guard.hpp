// The edge between the message library, which reports failures by throwing
// kj::Exception, and the package code, which returns PackageError values.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <kj/exception.h>

#include "package/package_error.hpp"

namespace zeq::package {

// Runs one step that uses the message library; whatever it throws stays here
// and comes back as a Capnp error. `activity` names the step in the message
// for running out of memory ("building the message").
template <typename Step>
auto guarded(std::string_view activity, Step&& step) -> decltype(step()) {
  try {
    return std::forward<Step>(step)();
  } catch (const kj::Exception& error) {
    return std::unexpected(capnp_error(std::string(error.getDescription().cStr())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(capnp_error(fmt::format("out of memory while {}", activity)));
  } catch (const std::exception& error) {
    return std::unexpected(capnp_error(error.what()));
  }
}

}  // namespace zeq::package
