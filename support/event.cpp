// The process-wide event sink.
#include "support/event.hpp"

#include <fmt/format.h>

namespace zeq {
namespace {
// Keeps one replaceable sink and hands events to it, dropping them while it is empty. The
// function-local static is built on first use, so logging also works during static initialization.
EventSink& current_sink() {
  static EventSink sink;
  return sink;
}
}  // namespace

EventSink set_event_sink(EventSink sink) {
  // The old sink has to be moved out before the next assignment overwrites it.
  EventSink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

bool events_enabled() { return static_cast<bool>(current_sink()); }

void log_event(Level level, std::string_view target, std::string_view message, std::vector<EventField> fields) {
  // Calling an empty std::function would throw; returning here also skips copying the target and
  // message.
  if (!events_enabled()) return;
  current_sink()(Event{level, std::string(target), std::string(message), std::move(fields)});
}

std::string format_event(const Event& event) {
  const char* level = event.level == Level::Debug ? "DEBUG" : event.level == Level::Info ? "INFO" : "WARN";
  std::string line = fmt::format("{} {}: {}", level, event.target, event.message);
  for (const auto& field : event.fields) line += fmt::format(" {}={}", field.name, field.value);
  return line;
}

}  // namespace zeq
