// Models the accessibility service of a desktop whose trees tests build by
// hand. Thread-safe.
#pragma once

#include <atomic>

#include "platform/Accessibility.h"

namespace vellora::sim {

class SimAccessibility final : public Accessibility {
 public:
  std::atomic<bool> trusted{true};

  bool isProcessTrusted() override { return trusted; }
  Element application(pid_t pid) override { return {"sim", "/app/" + std::to_string(pid)}; }
  Element systemWide() override { return {"sim", "/system-wide"}; }
  void setMessagingTimeout(const Element&, double) override {}
  AxRead copyAttribute(const Element&, const std::string&) override { return {}; }
  int setAttribute(const Element&, const std::string&, bool) override { return axstatus::failure; }
  int performAction(const Element&, const std::string&) override { return axstatus::failure; }
  AxRead elementAtPosition(const Element&, float, float) override { return {}; }
  int pid(const Element&, pid_t&) override { return axstatus::failure; }
};

}  // namespace vellora::sim
