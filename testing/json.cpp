// The JSON parser and printer the tests share.
#include "testing/json.hpp"

#include <ostream>

namespace nlohmann {

void PrintTo(const json& document, std::ostream* out) { *out << document.dump(); }
void PrintTo(const ordered_json& document, std::ostream* out) { *out << document.dump(); }

}  // namespace nlohmann

namespace zeq::test {

nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::ordered_json parse_ordered_json(std::string_view text) { return nlohmann::ordered_json::parse(text); }

}  // namespace zeq::test
