// The compile pipeline of kvsc, kept out of main() so tests can run it.
#include "sdk/compiler.hpp"

#include "sdk/assembler.hpp"
#include "sdk/metadata.hpp"
#include "sdk/object_file.hpp"

namespace zeq::sdk {

SdkResult<Container> compile(std::string_view source_name, std::string_view text) {
  auto assembly = assemble(source_name, text);
  if (!assembly) return std::unexpected(assembly.error());
  auto object = write_object(*assembly);
  if (!object) return std::unexpected(object.error());
  auto metadata = describe_object(*object);
  if (!metadata) return std::unexpected(metadata.error());
  return Container{TARGET, std::move(*object), std::move(*metadata)};
}

}  // namespace zeq::sdk
