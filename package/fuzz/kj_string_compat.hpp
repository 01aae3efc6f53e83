// Included first into every file of the clang 16 fuzzing build, and
// only there (see ZEQ_BUILD_FUZZERS). Cap'n Proto 0.9's headers compare `const char*` with
// kj::StringPtr through C++20's reversed operator== (their own overloads for
// that order are left out when the compiler supports three-way comparison);
// clang 16 no longer rewrites an operator== whose class also declares
// operator!=, so those comparisons stop compiling. These are the overloads the
// library declares for older standards, written so that neither calls itself.
#pragma once

#include <kj/string.h>

namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }

}  // namespace kj
