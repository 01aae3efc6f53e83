// Structured events: a message, a level, a target naming the component and
// named fields. No sink is installed by default, so events cost one branch and
// print nothing; the driver installs a printing sink on request and tests
// install a capturing one (testing/event_capture.hpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeq {

// Warn is for what a user must hear about even with no log asked for (a
// build that waits on another); the tools print it always.
enum class Level { Debug, Info, Warn };

struct EventField {
  std::string name;
  std::string value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<EventField> fields;
};

using EventSink = std::function<void(const Event&)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
EventSink set_event_sink(EventSink sink);

// True when a sink is installed; callers test it before building costly fields.
bool events_enabled();

void log_event(Level level, std::string_view target, std::string_view message, std::vector<EventField> fields = {});

// One line: "<LEVEL> <target>: <message> name=value ...", LEVEL being
// DEBUG, INFO or WARN.
std::string format_event(const Event& event);

}  // namespace zeq
