// zeq-pkg diff. Parts of the model that have names (bindings, entry points,
// host pages and calls, configuration writes, tiles, segments) are matched by
// name, number or address, never by position, so that one insertion does not
// make everything after it differ. Tiles are compared one by one in physical
// order and their differences merged, so a change to the runtime shows as one
// line for all tiles instead of one line per tile.
#include "zeq-pkg/diff.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/printable.hpp"
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/json.hpp"

namespace zeq::pkg {
namespace {

using package::Application;
using package::Segment;
using package::TileImage;

// Compares two loaded packages and writes the result as text lines or as a JSON document. compare
// runs one function per part of the model, and these put what they find into a single Differences
// collector, often through match, which pairs elements by key. The collector keeps package-wide
// findings apart from those of single tiles, and take joins the two lists at the end. The order of
// the calls in compare is therefore the order of the package-wide output. run_command hands the
// list to one of the two writers.
std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

// Default fmt formatting: integers of any width come out in decimal, which sets counts and sizes
// apart from the values shown with hex.
template <typename T>
std::string text(const T& value) {
  return fmt::format("{}", value);
}

// Collects differences; tile differences that agree in everything but the
// tile become one entry listing every tile they occur on.
class Differences {
 public:
  // Appends in call order without merging; the empty tile list is what marks an entry as
  // package-wide.
  void add(std::string subject, std::string aspect, std::string before, std::string after) {
    package_.push_back(Difference{{}, std::move(subject), std::move(aspect), std::move(before), std::move(after)});
  }
  void add_presence(std::string subject, Presence presence) {
    package_.push_back(presence_difference({}, std::move(subject), presence));
  }
  void add_tiles(std::vector<std::uint32_t> tiles, Presence presence) {
    // An empty list adds nothing. An entry without tiles would count as package-wide and print as
    // "tile: only in A".
    if (!tiles.empty()) package_.push_back(presence_difference(std::move(tiles), std::string(TILE_SUBJECT), presence));
  }
  // Tiles must be added in ascending order.
  void add_tile(std::uint32_t tile, std::string subject, std::string aspect, std::string before, std::string after) {
    // The tile list stays empty here, because merge appends the number to whichever entry the
    // difference ends up in.
    merge(tile, Difference{{}, std::move(subject), std::move(aspect), std::move(before), std::move(after)});
  }
  void add_tile_presence(std::uint32_t tile, std::string subject, Presence presence) {
    merge(tile, presence_difference({}, std::move(subject), presence));
  }
  std::vector<Difference> take() {
    // Package-wide entries lead whatever the order of the add calls was. Both lists are moved
    // from, so take must be the last call on a collector.
    std::vector<Difference> all = std::move(package_);
    all.insert(all.end(), std::make_move_iterator(tiles_.begin()), std::make_move_iterator(tiles_.end()));
    return all;
  }

 private:
  // Sets the words as well as the presence, since the JSON form writes the words and the text form
  // goes by the presence. Presence::Both must not be passed: it would get the words for a subject
  // that is only in B.
  static Difference presence_difference(std::vector<std::uint32_t> tiles, std::string subject, Presence presence) {
    const bool in_a = presence == Presence::OnlyInA;
    return Difference{
        std::move(tiles), std::move(subject), "", in_a ? "present" : "absent", in_a ? "absent" : "present", presence};
  }
  void merge(std::uint32_t tile, Difference difference) {
    // The key copies the strings, so it must be built before the difference is moved into tiles_.
    // It leaves out the tile number, which is how equal findings on different tiles meet.
    auto key = std::make_tuple(difference.subject, difference.aspect, difference.before, difference.after,
                               difference.presence);
    // tiles_.size() is the index a new entry is about to get, so it is taken before the push_back.
    // An index stays valid when the vector grows; a pointer would not.
    auto [entry, inserted] = merged_.try_emplace(std::move(key), tiles_.size());
    if (inserted) tiles_.push_back(std::move(difference));
    // If tiles 0, 2 and 3 have the same change, tile 0 creates the entry and 2 and 3 only append,
    // giving {0, 2, 3}. The list is ascending only because the callers add in that order.
    tiles_[entry->second].tiles.push_back(tile);
  }

  std::vector<Difference> package_;
  // Ordered by where each distinct difference was first met: one first seen on tile 3 follows one
  // from tile 0, even if its segment address is lower.
  std::vector<Difference> tiles_;
  // From everything but the tile to the position in tiles_.
  std::map<std::tuple<std::string, std::string, std::string, std::string, Presence>, std::size_t> merged_;
};

// Matches the elements of two lists by key: calls `both` for each element of
// A with a partner in B (the n-th element of A with a key pairs with the n-th
// of B with that key), `only` for the rest, A's first, then B's.
template <typename T, typename Key, typename Both, typename Only>
void match(const std::vector<T>& a, const std::vector<T>& b, Key key, Both both, Only only) {
  // Positions per key are in ascending order, which makes the n-th pair with the n-th. front()
  // stands inside decltype and is not evaluated, so A may be empty.
  std::map<decltype(key(a.front())), std::vector<std::size_t>> in_b;
  for (std::size_t i = 0; i < b.size(); ++i) in_b[key(b[i])].push_back(i);
  std::vector<bool> paired(b.size(), false);
  // How many elements of B each key has used up so far.
  std::map<decltype(key(a.front())), std::size_t> used;
  for (const auto& x : a) {
    const auto k = key(x);
    auto found = in_b.find(k);
    std::size_t& n = used[k];
    // With a key twice in A and once in B, the first element sees n = 0 < 1 and pairs; the second
    // sees n = 1 and is reported as only in A.
    if (found != in_b.end() && n < found->second.size()) {
      paired[found->second[n]] = true;
      both(x, b[found->second[n]]);
      ++n;
    } else {
      only(x, Presence::OnlyInA);
    }
  }
  // What no element of A took, in B's order, surplus duplicates included.
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!paired[i]) only(b[i], Presence::OnlyInB);
}

template <typename Slice>
void compare_slices(Differences& out, const std::string& subject, std::string_view what, const std::vector<Slice>& a,
                    const std::vector<Slice>& b) {
  // Slices have no name to match by, so they are compared by index up to the end of the shorter
  // list. Further slices show only in the count: one slice against two gives "slice count: 1 -> 2"
  // without the text of the second.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (!(a[i] == b[i])) out.add(subject, fmt::format("{} {}", what, i), format_slice(a[i]), format_slice(b[i]));
  if (a.size() != b.size()) out.add(subject, fmt::format("{} count", what), text(a.size()), text(b.size()));
}

void compare_bindings(Differences& out, std::string_view kind, const std::vector<package::Binding>& a,
                      const std::vector<package::Binding>& b) {
  // The kind is part of the subject, so an input and a weight with the same name stay
  // distinguishable in the output.
  auto subject = [&](const package::Binding& binding) { return fmt::format("{} {}", kind, binding.name); };
  match(
      a, b, [](const package::Binding& binding) { return binding.name; },
      [&](const package::Binding& x, const package::Binding& y) {
        if (x.dtype != y.dtype) out.add(subject(x), "dtype", x.dtype, y.dtype);
        if (x.shape != y.shape) out.add(subject(x), "shape", format_shape(x.shape), format_shape(y.shape));
        compare_slices(out, subject(x), "slice", x.slices, y.slices);
      },
      [&](const package::Binding& binding, Presence presence) { out.add_presence(subject(binding), presence); });
}

void compare_entry_points(Differences& out, const Application& a, const Application& b) {
  auto subject = [](const package::EntryPoint& entry) { return "entry point " + entry.name; };
  match(
      a.entry_points, b.entry_points, [](const package::EntryPoint& entry) { return entry.name; },
      [&](const package::EntryPoint& x, const package::EntryPoint& y) {
        if (x.command != y.command) out.add(subject(x), "command", text(x.command), text(y.command));
        if (x.external_syncs != y.external_syncs)
          out.add(subject(x), "external syncs", text(x.external_syncs), text(y.external_syncs));
      },
      [&](const package::EntryPoint& entry, Presence presence) { out.add_presence(subject(entry), presence); });
}

void compare_host_calls(Differences& out, const std::vector<package::HostCall>& a,
                        const std::vector<package::HostCall>& b) {
  auto subject = [](const package::HostCall& call) { return "host call " + call.name; };
  match(
      a, b, [](const package::HostCall& call) { return call.name; },
      [&](const package::HostCall& x, const package::HostCall& y) {
        const std::string s = subject(x);
        if (x.command != y.command) out.add(s, "command", text(x.command), text(y.command));
        if (x.phases != y.phases) out.add(s, "phases", text(x.phases), text(y.phases));
        if (x.invocations != y.invocations) out.add(s, "invocations", text(x.invocations), text(y.invocations));
        // Batch ends are compared and shown as whole lists; a list that became empty reads as
        // "none".
        if (x.input_batch_ends != y.input_batch_ends)
          out.add(s, "input batch ends", format_list(x.input_batch_ends), format_list(y.input_batch_ends));
        if (x.output_batch_ends != y.output_batch_ends)
          out.add(s, "output batch ends", format_list(x.output_batch_ends), format_list(y.output_batch_ends));
        // The singular word serves both forms that compare_slices builds, "input 0" and "input
        // count".
        compare_slices(out, s, "input", x.inputs, y.inputs);
        compare_slices(out, s, "output", x.outputs, y.outputs);
      },
      [&](const package::HostCall& call, Presence presence) { out.add_presence(subject(call), presence); });
}

void compare_host_exchange(Differences& out, const package::HostExchange& a, const package::HostExchange& b) {
  const std::string subject = "host exchange";
  if (a.startup_mark != b.startup_mark) out.add(subject, "startup mark", hex(a.startup_mark), hex(b.startup_mark));
  // Page and offset locate one word together, so a change to either gives a single line with both:
  // "page 2 + 0x8 -> page 2 + 0x10".
  auto command_word = [](const package::HostExchange& e) {
    return fmt::format("page {} + 0x{:x}", e.command_page, e.command_offset);
  };
  if (a.command_page != b.command_page || a.command_offset != b.command_offset)
    out.add(subject, "command word", command_word(a), command_word(b));
  // A sequence rather than a set: order and repeats count, so 5, 2, 5 differs from 2, 5, 5.
  if (a.attach_order != b.attach_order)
    out.add(subject, "attach order", format_list(a.attach_order), format_list(b.attach_order));
  auto page_subject = [](const package::HostPage& page) { return fmt::format("host page {}", page.index); };
  // The index is the page's identity: a page that gets another index shows as one page only in A
  // and one only in B, with no size comparison.
  match(
      a.pages, b.pages, [](const package::HostPage& page) { return page.index; },
      [&](const package::HostPage& x, const package::HostPage& y) {
        if (x.size != y.size) out.add(page_subject(x), "size", count_bytes(x.size), count_bytes(y.size));
      },
      [&](const package::HostPage& page, Presence presence) { out.add_presence(page_subject(page), presence); });
  compare_host_calls(out, a.calls, b.calls);
}

void compare_config_writes(Differences& out, const Application& a, const Application& b) {
  auto subject = [](const package::DeviceConfigWrite& write) {
    return fmt::format("device configuration write 0x{:x}", write.offset);
  };
  // Writes pair by offset, so swapping two writes to different offsets gives no difference.
  // Repeated writes to one offset pair first with first, second with second.
  match(
      a.device_config_writes, b.device_config_writes,
      [](const package::DeviceConfigWrite& write) { return write.offset; },
      [&](const package::DeviceConfigWrite& x, const package::DeviceConfigWrite& y) {
        if (x.value != y.value) out.add(subject(x), "value", hex(x.value), hex(y.value));
      },
      [&](const package::DeviceConfigWrite& write, Presence presence) { out.add_presence(subject(write), presence); });
}

// Bytes that differ between two segments' memory contents: data beyond a
// segment's data size reads as zero, as it does on the tile. The aspect
// names the count and the first address; the values are both sides' bytes
// from the first differing byte to the last.
void compare_bytes(Differences& out, std::uint32_t tile, const std::string& subject, const Segment& x,
                   const Segment& y) {
  // The longer data sets the length, so bytes stored on one side are still compared with the zeros
  // of the other. Four zero bytes against eight give no difference here, only one in data size.
  const std::size_t length = std::max(x.data.size(), y.data.size());
  auto byte = [](const Segment& segment, std::size_t i) -> std::uint8_t {
    return i < segment.data.size() ? segment.data[i] : 0;
  };
  std::size_t count = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (byte(x, i) == byte(y, i)) continue;
    // Only the first mismatch finds count at 0 and sets first, while last moves with each
    // mismatch. Equal bytes between the two are not counted but are shown.
    if (count++ == 0) first = i;
    last = i;
  }
  if (count == 0) return;
  auto shown = [&](const Segment& segment) {
    // The end is exclusive. With first = 10 and last = 25 it is min(26, 26) = 26, so all 16 bytes
    // appear without dots. With last = 40 it is min(41, 26) = 26, which does not get past last,
    // and "..." follows.
    const std::size_t end = std::min(last + 1, first + MAX_SHOWN_BYTES);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = first; i < end; ++i) bytes.push_back(byte(segment, i));
    return to_hex(bytes) + (end <= last ? "..." : "");
  };
  // A segment of a package that was read lies inside the tile memory window,
  // and its data inside the segment; an address past 2^32 - 1 (a model that
  // was not validated) is said as such.
  const auto at = end_address(x.address, first);
  const std::string where = at ? format_address(*at) : format_address(x.address) + " and beyond";
  // Count, address and shown bytes all enter the merge key, so tiles share a line only when these
  // agree.
  out.add_tile(tile, subject,
               fmt::format("{} {}, first at {}", count_bytes(count), count == 1 ? "differs" : "differ", where),
               shown(x), shown(y));
}

void compare_tile(Differences& out, const TileImage& a, const TileImage& b) {
  const std::uint32_t tile = a.physical_tile;
  // These addresses are values themselves, so they take the place of the subject and the aspect
  // stays empty.
  if (a.entry_point != b.entry_point)
    out.add_tile(tile, "entry address", "", format_address(a.entry_point), format_address(b.entry_point));
  if (a.command_address != b.command_address)
    out.add_tile(tile, "command address", "", format_address(a.command_address), format_address(b.command_address));
  if (a.diagnostic_address != b.diagnostic_address)
    out.add_tile(tile, "diagnostic address", "", format_address(a.diagnostic_address),
                 format_address(b.diagnostic_address));
  auto subject = [](const Segment& segment) { return "segment " + format_address(segment.address); };
  // The address is the identity of a segment. One that moved is reported as only in A at the old
  // address and only in B at the new one, and its bytes are not compared.
  match(
      a.segments, b.segments, [](const Segment& segment) { return segment.address; },
      [&](const Segment& x, const Segment& y) {
        const std::string s = subject(x);
        if (x.memory_size != y.memory_size)
          out.add_tile(tile, s, "memory size", text(x.memory_size), text(y.memory_size));
        // Reported apart from the contents, because data padded with zeros changes its size but
        // not what the memory holds.
        if (x.data.size() != y.data.size())
          out.add_tile(tile, s, "data size", text(x.data.size()), text(y.data.size()));
        if (x.flags != y.flags) out.add_tile(tile, s, "flags", format_flags(x.flags), format_flags(y.flags));
        compare_bytes(out, tile, s, x, y);
      },
      [&](const Segment& segment, Presence presence) { out.add_tile_presence(tile, subject(segment), presence); });
}

void compare_tiles(Differences& out, const Application& a, const Application& b) {
  std::unordered_map<std::uint32_t, const TileImage*> in_b;
  // emplace keeps the first image if a number repeats. The pointers refer into b.tiles, which does
  // not change during the comparison.
  for (const auto& tile : b.tiles) in_b.emplace(tile.physical_tile, &tile);
  std::vector<const TileImage*> ordered;
  std::vector<std::uint32_t> only_a;
  for (const auto& tile : a.tiles) {
    if (in_b.contains(tile.physical_tile))
      ordered.push_back(&tile);
    else
      only_a.push_back(tile.physical_tile);
  }
  std::unordered_map<std::uint32_t, const TileImage*> in_a;
  for (const auto& tile : a.tiles) in_a.emplace(tile.physical_tile, &tile);
  std::vector<std::uint32_t> only_b;
  for (const auto& tile : b.tiles)
    if (!in_a.contains(tile.physical_tile)) only_b.push_back(tile.physical_tile);
  // The package may hold its tiles in any order, but tile_ranges and tiles_label need ascending
  // numbers.
  std::sort(only_a.begin(), only_a.end());
  std::sort(only_b.begin(), only_b.end());
  // One entry per side, filed with the package-wide differences, so missing tiles come before the
  // details of shared ones.
  out.add_tiles(std::move(only_a), Presence::OnlyInA);
  out.add_tiles(std::move(only_b), Presence::OnlyInB);

  // add_tile requires ascending tiles, so the shared ones are visited by physical number and not
  // in A's order.
  std::sort(ordered.begin(), ordered.end(),
            [](const TileImage* x, const TileImage* y) { return x->physical_tile < y->physical_tile; });
  // at() finds its tile each time, since ordered holds only tiles that in_b contains.
  for (const TileImage* tile : ordered) compare_tile(out, *tile, *in_b.at(tile->physical_tile));
}

}  // namespace

std::expected<CommandOutput, Error> run_command(const DiffOptions& options, Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile a, load_package(options.a));
  ZEQ_TRY_ASSIGN(const PackageFile b, load_package(options.b));
  const auto differences = compare(a, b);
  // Taken from the list and not from the writer, so text and JSON output give the same status.
  const int status = differences.empty() ? EXIT_OK : EXIT_FAILED;
  // Equal packages write an empty text here, while the JSON form is still a complete document with
  // an empty "differences" array.
  if (options.json)
    write_differences_json(out, differences, a.path.native(), b.path.native());
  else
    out.write(format_differences(differences));
  return CommandOutput{status};
}

std::vector<Difference> compare(const PackageFile& a, const PackageFile& b) {
  Differences out;
  const Application& x = a.application;
  const Application& y = b.application;
  if (a.size != b.size) out.add("file size", "", text(a.size), text(b.size));
  if (x.compiler_version != y.compiler_version) out.add("compiler version", "", x.compiler_version, y.compiler_version);
  // Reported besides the tiles themselves: 4 -> 5 can stand for one tile lost and two gained,
  // which compare_tiles then names.
  if (x.tiles.size() != y.tiles.size()) out.add("tile count", "", text(x.tiles.size()), text(y.tiles.size()));
  // Each kind is matched within its own list, so a binding that moved from the inputs to the
  // outputs shows as a lost input and a new output.
  compare_bindings(out, "input", x.inputs, y.inputs);
  compare_bindings(out, "output", x.outputs, y.outputs);
  compare_bindings(out, "weight", x.weights, y.weights);
  compare_entry_points(out, x, y);
  compare_host_exchange(out, x.host_exchange, y.host_exchange);
  compare_config_writes(out, x, y);
  compare_tiles(out, x, y);
  return out.take();
}

std::string format_differences(std::span<const Difference> differences) {
  std::string out;
  for (const auto& difference : differences) {
    // Subjects and values quote package text (names, dtypes, versions); the
    // words around it have nothing to escape.
    if (!difference.tiles.empty()) out += tiles_label(difference.tiles) + ": ";
    // The label already says "tiles 1-2", so the subject "tile" would only repeat it. Without a
    // label the subject is kept.
    if (!difference.subject.empty() && !(difference.subject == TILE_SUBJECT && !difference.tiles.empty()))
      out += printable(difference.subject) + ": ";
    if (!difference.aspect.empty()) out += difference.aspect + ": ";
    switch (difference.presence) {
      case Presence::OnlyInA:
        out += "only in A\n";
        break;
      case Presence::OnlyInB:
        out += "only in B\n";
        break;
      case Presence::Both:
        out += printable(difference.before) + " -> " + printable(difference.after) + "\n";
        break;
    }
  }
  return out;
}

void write_differences_json(Output& out, std::span<const Difference> differences, std::string_view file_a,
                            std::string_view file_b) {
  JsonWriter json(out);
  json.begin_document("diff");
  json.key("files").begin_array();
  json.value(file_a);
  json.value(file_b);
  json.end_array();
  // Presence has no member of its own; a reader of the document gets it from "present" and
  // "absent" in before and after.
  json.key("differences").objects(differences, [](JsonWriter& json, const Difference& difference) {
    json.key("tiles").begin_array();
    // Each run is a [first, last] pair, even for one tile: {0, 1, 3} becomes [0, 1] and [3, 3].
    // Package-wide differences get an empty array.
    for (const auto& [first, last] : tile_ranges(difference.tiles)) json.numbers(std::array{first, last});
    json.end_array();
    json.key("subject").value(difference.subject);
    json.key("aspect").value(difference.aspect);
    json.key("before").value(difference.before);
    json.key("after").value(difference.after);
  });
  json.end_document();
}

}  // namespace zeq::pkg
