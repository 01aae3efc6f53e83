// The guard around the message library: its failures become Capnp errors,
// except running out of memory, which leaves as std::bad_alloc however the
// library says it.
#include "package/capnp_guard.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace zeq::package {
namespace {

kj::Exception library_exception(kj::Exception::Type type, const char* description) {
  return kj::Exception(type, __FILE__, __LINE__, kj::str(description));
}

TEST(CapnpGuard, FailuresAreCapnpErrors) {
  const auto failed = guarded([]() -> PackageResult<int> {
    throw library_exception(kj::Exception::Type::FAILED, "Message did not contain a root pointer.");
  });
  EXPECT_EQ(failed.error(), capnp_error("Message did not contain a root pointer."));
  const auto other = guarded([]() -> PackageResult<int> { throw std::length_error("too long"); });
  EXPECT_EQ(other.error(), capnp_error("too long"));
  // Overloaded for another reason than memory (a full disk) is the library's error.
  const auto full = guarded([]() -> PackageResult<int> {
    throw library_exception(kj::Exception::Type::OVERLOADED, "write(fd): No space left on device");
  });
  EXPECT_EQ(full.error(), capnp_error("write(fd): No space left on device"));
  EXPECT_EQ(guarded([]() -> PackageResult<int> { return 7; }), PackageResult<int>(7));
}

TEST(CapnpGuard, RunningOutOfMemoryLeavesAsBadAlloc) {
  // As the library's segment allocation reports a failed calloc.
  const std::string calloc_failed =
      std::string("calloc(size, sizeof(word)): ") + std::strerror(ENOMEM) + "; size = 21768";
  EXPECT_THROW(guarded([&]() -> PackageResult<int> {
                 throw library_exception(kj::Exception::Type::OVERLOADED, calloc_failed.c_str());
               }),
               std::bad_alloc);
  EXPECT_THROW(guarded([]() -> PackageResult<int> { throw std::bad_alloc(); }), std::bad_alloc);
}

}  // namespace
}  // namespace zeq::package
