// Package text made safe for a terminal. Names, dtypes and the compiler
// version come from the package file, which may come from anyone: printed raw,
// an escape sequence in a binding name could retitle the window or clear the
// screen, and a carriage return could overwrite what came before it.
#pragma once

#include <string>
#include <string_view>

namespace zeq::pkg {

// `text` with every byte that is not printable escaped: "\\0", "\\t", "\\n",
// "\\r" for those four, "\\xNN" (lower-case hexadecimal) for the other control
// characters (0x00-0x1f and 0x7f), for each byte of a C1 control character
// (U+0080-U+009F, which some terminals obey as escapes) and for each byte
// that is not part of valid UTF-8 (stray continuation bytes, overlong forms,
// surrogates, code points above U+10FFFF, cut-short sequences); a backslash
// becomes "\\\\". Printable ASCII and valid UTF-8 pass unchanged, so the
// result reads back unambiguously.
std::string printable(std::string_view text);

}  // namespace zeq::pkg
