// A child process of a desktop test with its standard input and output on
// pipes (the shared harness's), read line by line with deadlines; ended by
// its pid (SIGTERM) when the object goes. One test thread uses each object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/Deadline.h"
#include "tests/harness/Process.h"

namespace vellora::x11 {

using SteadyClock = harness::Clock;

class Child : public harness::Process {
 public:
  explicit Child(std::vector<std::string> argv)
      : harness::Process(std::move(argv),
                         harness::ProcessOptions()
                             .streams(harness::Stream::Piped, harness::Stream::Piped, harness::Stream::Inherited)
                             .endedBy(SIGTERM)) {}
  void send(const std::string& line) { ASSERT_TRUE(writeInput(line + "\n")) << "the child has gone"; }
  // The next line, or nullopt at the deadline.
  std::optional<std::string> line(harness::Deadline deadline) { return outputLine(deadline); }
  // Lines up to and including the first that starts with `prefix`.
  std::optional<std::string> until(const std::string& prefix, harness::Deadline deadline,
                                   std::vector<std::string>* seen = nullptr) {
    while (auto l = line(deadline)) {
      if (seen) seen->push_back(*l);
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }
};

inline harness::Deadline in(std::chrono::milliseconds d) { return harness::within(d); }

}  // namespace vellora::x11
