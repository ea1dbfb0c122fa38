// An application as the helper addresses it. Plain value.
#pragma once

#include <sys/types.h>

#include <string>

namespace vellora {

inline constexpr const char* wholeComputer = "whole-computer";

struct ResolvedApp {
  std::string appId;
  std::string name;
  pid_t pid = 0;
  bool operator==(const ResolvedApp&) const = default;
};

inline ResolvedApp wholeComputerApp() { return {wholeComputer, "this computer", 0}; }

}  // namespace vellora
