// Models the window server: tests set the raw descriptions it answers with,
// front to back, including malformed ones. Thread-safe.
#pragma once

#include <mutex>

#include "platform/WindowServer.h"

namespace vellora::sim {

class SimWindowServer final : public WindowServer {
 public:
  void setDescriptions(std::optional<nlohmann::json> descriptions) {
    std::scoped_lock hold(lock_);
    descriptions_ = std::move(descriptions);
  }
  std::optional<nlohmann::json> windowDescriptions() override {
    std::scoped_lock hold(lock_);
    return descriptions_;
  }

 private:
  std::mutex lock_;
  std::optional<nlohmann::json> descriptions_ = nlohmann::json::array();
};

}  // namespace vellora::sim
