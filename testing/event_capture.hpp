// Collects the structured events logged while it is alive, for tests that
// check what a subsystem reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/event.hpp"

namespace zeq::test {

class EventCapture {
 public:
  EventCapture();
  // Restores the sink that was installed before.
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<Event> events;

  // The first event with this message, or nullptr.
  const Event* find(std::string_view message) const;
  // The value of field `name` of the first event with `message`, or "" if absent.
  std::string field(std::string_view message, std::string_view name) const;

 private:
  EventSink previous_;
};

}  // namespace zeq::test
