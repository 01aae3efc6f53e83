// Sets (a value) or removes (nullopt) one environment variable for a scope and
// restores what was there before.
#pragma once

#include <optional>
#include <string>

namespace zeq::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zeq::test
