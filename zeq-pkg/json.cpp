// The package model as JSON, through nlohmann::json.
#include "zeq-pkg/json.hpp"

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "package/format.hpp"
#include "support/bytes.hpp"
#include "zeq-pkg/describe.hpp"

namespace zeq::pkg {
namespace {

Json slices_json(std::span<const package::RegionSlice> slices) {
  Json out = Json::array();
  for (const auto& slice : slices)
    out.push_back({{"physical_tile", slice.tile},
                   {"tile_address", slice.tile_address},
                   {"file_offset", slice.file_offset},
                   {"size", slice.size}});
  return out;
}

Json bindings_json(std::span<const package::Binding> bindings) {
  Json out = Json::array();
  for (const auto& binding : bindings)
    out.push_back({{"name", binding.name},
                   {"dtype", binding.dtype},
                   {"shape", binding.shape},
                   {"slices", slices_json(binding.slices)}});
  return out;
}

Json host_slices_json(std::span<const package::HostSlice> slices) {
  Json out = Json::array();
  for (const auto& slice : slices)
    out.push_back({{"page", slice.page},
                   {"page_offset", slice.page_offset},
                   {"file_offset", slice.file_offset},
                   {"size", slice.size}});
  return out;
}

Json host_exchange_json(const package::HostExchange& exchange) {
  Json pages = Json::array();
  for (const auto& page : exchange.pages) pages.push_back({{"index", page.index}, {"size", page.size}});
  Json calls = Json::array();
  for (const auto& call : exchange.calls)
    calls.push_back({{"name", call.name},
                     {"command", call.command},
                     {"phases", call.phases},
                     {"inputs", host_slices_json(call.inputs)},
                     {"outputs", host_slices_json(call.outputs)},
                     {"invocations", call.invocations},
                     {"input_batch_ends", call.input_batch_ends},
                     {"output_batch_ends", call.output_batch_ends}});
  return {{"startup_mark", exchange.startup_mark},     {"command_page", exchange.command_page},
          {"command_offset", exchange.command_offset}, {"pages", std::move(pages)},
          {"attach_order", exchange.attach_order},     {"calls", std::move(calls)}};
}

}  // namespace

Json document_head(std::string_view command) {
  return {{"format", fmt::format("zeq-pkg {}", command)}, {"format_version", FORMAT_VERSION}};
}

Json tile_json(const package::TileImage& tile) {
  Json segments = Json::array();
  for (const auto& segment : tile.segments)
    segments.push_back({{"address", segment.address},
                        {"memory_size", segment.memory_size},
                        {"data", to_hex(segment.data)},
                        {"flags", segment.flags},
                        {"flags_text", format_flags(segment.flags)}});
  return {{"physical_tile", tile.physical_tile},
          {"entry_point", tile.entry_point},
          {"command_address", tile.command_address},
          {"diagnostic_address", tile.diagnostic_address},
          {"segments", std::move(segments)}};
}

Json package_json(const PackageFile& file, std::span<const package::TileImage> tiles) {
  const package::Application& application = file.application;
  Json tile_list = Json::array();
  for (const auto& tile : tiles) tile_list.push_back(tile_json(tile));
  Json entry_points = Json::array();
  for (const auto& entry : application.entry_points)
    entry_points.push_back(
        {{"name", entry.name}, {"command", entry.command}, {"external_syncs", entry.external_syncs}});
  Json writes = Json::array();
  for (const auto& write : application.device_config_writes)
    writes.push_back({{"offset", write.offset}, {"value", write.value}});
  // The reader accepts only packages whose header holds these values.
  Json document = document_head("show");
  document.update(Json{{"file", file.path.native()},
          {"file_size", file.size},
          {"schema_version", package::SCHEMA_VERSION},
          {"target", zeq21::TARGET_NAME},
          {"tile_memory_base", zeq21::TILE_MEMORY_BASE},
          {"tile_memory_size", zeq21::TILE_MEMORY_SIZE},
          {"compiler_version", application.compiler_version},
          {"tiles", std::move(tile_list)},
          {"inputs", bindings_json(application.inputs)},
          {"outputs", bindings_json(application.outputs)},
          {"weights", bindings_json(application.weights)},
          {"host_exchange", host_exchange_json(application.host_exchange)},
          {"entry_points", std::move(entry_points)},
          {"device_config_writes", std::move(writes)}});
  return document;
}

std::string json_string(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zeq::pkg
