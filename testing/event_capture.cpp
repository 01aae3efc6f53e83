/*
 * Puts a sink in place that copies logged events into a vector, then searches that vector from the
 * oldest on.
 */
#include "testing/event_capture.hpp"

namespace zeq::test {

// The sink holds this object's address, so the capture must stay put while installed.
EventCapture::EventCapture() : previous_(set_event_sink([this](const Event& event) { events.push_back(event); })) {}

EventCapture::~EventCapture() { set_event_sink(std::move(previous_)); }

const Event* EventCapture::find(std::string_view message) const {
  for (const auto& event : events)
    if (event.message == message) return &event;
  return nullptr;
}

std::string EventCapture::field(std::string_view message, std::string_view name) const {
  const Event* event = find(message);
  if (!event) return {};
  for (const auto& field : event->fields)
    if (field.name == name) return field.value;
  return {};
}

}  // namespace zeq::test
