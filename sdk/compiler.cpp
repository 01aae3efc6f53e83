// The compile pipeline of kvsc, kept out of main() so tests can run it.
#include "sdk/compiler.hpp"

#include "device/zeq21.hpp"
#include "sdk/assembler.hpp"
#include "sdk/metadata.hpp"
#include "sdk/object_file.hpp"
#include "support/expected.hpp"

namespace zeq::sdk {

SdkResult<Container> compile(std::string_view source_name, std::string_view text) {
  ZEQ_TRY_ASSIGN(const auto assembly, assemble(source_name, text));
  ZEQ_TRY_ASSIGN(auto object, write_object(assembly));
  ZEQ_TRY_ASSIGN(auto metadata, describe_object(object));
  return Container{std::string(zeq21::TARGET_NAME), std::move(object), std::move(metadata)};
}

}  // namespace zeq::sdk
