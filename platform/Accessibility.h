// Reading and driving other applications' interfaces through the desktop's
// accessibility service. Element handles are plain values naming one remote
// object; the backend owns the connection. Every call is synchronous, bounded
// by the messaging timeout of the element's application, and safe from any
// thread. Failures come back as statuses, never as exceptions.
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/Geometry.h"

namespace vellora {

// One accessibility object: the service that owns it and its path there. Two
// handles denote the same object exactly when they are equal.
struct Element {
  std::string service;
  std::string path;
  bool operator==(const Element&) const = default;
  explicit operator bool() const { return !service.empty(); }
};

namespace axstatus {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int cannotComplete = -25204;
inline constexpr int attributeUnsupported = -25205;
inline constexpr int noValue = -25212;
}  // namespace axstatus

using AxValue = std::variant<std::monostate, bool, std::string, Point, Size, Element, std::vector<Element>>;

struct AxRead {
  int status = axstatus::failure;
  AxValue value;
  bool ok() const { return status == axstatus::success; }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the helper may read and drive other applications; never prompts.
  virtual bool isProcessTrusted() = 0;

  virtual Element application(pid_t pid) = 0;
  virtual Element systemWide() = 0;
  virtual void setMessagingTimeout(const Element& application, double seconds) = 0;

  // Attribute names and value kinds: "AXWindows"/"AXChildren" (lists),
  // "AXFocusedWindow"/"AXWindow" (elements), "AXMinimized" (bool),
  // "AXRole"/"AXTitle"/"AXDescription"/"AXValue" (strings), "AXPosition"
  // (Point) and "AXSize" (Size), in global points.
  virtual AxRead copyAttribute(const Element& element, const std::string& attribute) = 0;
  virtual int setAttribute(const Element& element, const std::string& attribute, bool value) = 0;
  virtual int performAction(const Element& element, const std::string& action) = 0;
  // The deepest element at a point; value is an Element on success.
  virtual AxRead elementAtPosition(const Element& systemWide, float x, float y) = 0;
  virtual int pid(const Element& element, pid_t& out) = 0;
};

}  // namespace vellora
