// Reading and driving other applications' interfaces through the desktop's
// accessibility service. Element handles are plain values naming one remote
// object; the backend owns the connection. Every call is synchronous, bounded
// by the messaging timeout of the element's application, and safe from any
// thread. Failures come back as statuses, never as exceptions.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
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
inline constexpr int illegalArgument = -25201;
inline constexpr int invalidElement = -25202;
inline constexpr int cannotComplete = -25204;  // also: the application did not answer in time
inline constexpr int attributeUnsupported = -25205;
inline constexpr int actionUnsupported = -25206;
inline constexpr int apiDisabled = -25211;
inline constexpr int noValue = -25212;
}  // namespace axstatus

// What an attribute read gives. Numbers (a slider's or a check box's value)
// are their own kind so callers that want strings can leave them out.
using AxValue = std::variant<std::monostate, bool, double, std::string, Point, Size, Element, std::vector<Element>,
                             std::vector<std::string>>;

struct AxRead {
  int status = axstatus::failure;
  AxValue value;
  bool ok() const { return status == axstatus::success; }

  template <class T>
  const T* as() const {
    return ok() ? std::get_if<T>(&value) : nullptr;
  }
};

// Attribute names the callers use, with the kind each gives.
namespace axattr {
inline constexpr const char* windows = "AXWindows";              // std::vector<Element>
inline constexpr const char* children = "AXChildren";            // std::vector<Element>
inline constexpr const char* focusedWindow = "AXFocusedWindow";  // Element; noValue when none
inline constexpr const char* window = "AXWindow";                // Element
inline constexpr const char* parent = "AXParent";                // Element
inline constexpr const char* minimized = "AXMinimized";          // bool
inline constexpr const char* frontmost = "AXFrontmost";          // bool (settable)
inline constexpr const char* role = "AXRole";                    // std::string
inline constexpr const char* title = "AXTitle";                  // std::string
inline constexpr const char* description = "AXDescription";      // std::string
inline constexpr const char* value = "AXValue";                  // std::string, double or bool
inline constexpr const char* position = "AXPosition";            // Point, global points
inline constexpr const char* size = "AXSize";                    // Size, points
// The states of `axstate` that hold, in any order.
inline constexpr const char* states = "AXStates";    // std::vector<std::string>
inline constexpr const char* subrole = "AXSubrole";  // std::string; the empty string when none
// What a combo box shows: its entry's text or its chosen item's name.
inline constexpr const char* chosenValue = "AXChosenValue";  // std::string
}  // namespace axattr

// The subrole of a field whose text must never be read out.
inline constexpr const char* secureTextFieldSubrole = "AXSecureTextField";

// The words of "AXStates". A state that does not apply to an element is
// simply absent (a label is never "disabled" unless its toolkit says so).
namespace axstate {
inline constexpr const char* focused = "focused";    // has the keyboard focus
inline constexpr const char* disabled = "disabled";  // greyed out: takes no input
inline constexpr const char* checked = "checked";
inline constexpr const char* mixed = "mixed";  // a check box neither on nor off
inline constexpr const char* selected = "selected";
inline constexpr const char* expanded = "expanded";
inline constexpr const char* collapsed = "collapsed";
inline constexpr const char* pressed = "pressed";
inline constexpr const char* editable = "editable";
inline constexpr const char* required = "required";
inline constexpr const char* invalid = "invalid";  // its content was refused
inline constexpr const char* busy = "busy";
}  // namespace axstate

// Many attribute reads over the elements of one application, for the length
// of one walk. A backend may answer them from one bulk fetch and pipeline
// what is left; the answers are what copyAttribute would give. A read that
// times out makes the reader give up on that application, so one walk costs
// at most about one messaging timeout when it stops answering.
class AxBatchReader {
 public:
  virtual ~AxBatchReader() = default;
  // result[i][j] is attributes[j] of elements[i].
  virtual std::vector<std::vector<AxRead>> read(const std::vector<Element>& elements,
                                                const std::vector<std::string>& attributes) = 0;
  // As read, told for each element the rectangles a child's frame must meet,
  // every one of them, to be shown (a child that misses one is left out of
  // the text with everything beneath it). A backend may then leave such
  // children out of an "AXChildren" answer instead of reading them all.
  // An element whose role is "AXWindow" clips its children by its own frame,
  // so its list is never cut by these. By default the same as read.
  virtual std::vector<std::vector<AxRead>> readShown(const std::vector<Element>& elements,
                                                     const std::vector<std::string>& attributes,
                                                     const std::vector<std::vector<Rect>>& shownWithin) {
    (void)shownWithin;
    return read(elements, attributes);
  }
};

// What a check reads of the element at a point.
enum class CheckReads { process, processAndWindow };

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the helper may read and drive other applications; never prompts.
  virtual bool isProcessTrusted() = 0;
  // Lets the next isProcessTrusted() on this thread, shortly after, use
  // answers asked for now, while the caller does other work.
  virtual void prepareTrustCheck() {}

  // The application element of a process (a handle that may name nothing:
  // reads on it then fail).
  virtual Element application(pid_t pid) = 0;
  // Whether the application has a tree of elements to read below its
  // windows; one without accessibility answers only for its windows.
  virtual bool exposesTree(const Element&) { return true; }
  // The area the displays show, in global points; none when unknown. An
  // element wholly outside it cannot be seen.
  virtual std::optional<Rect> screenBounds() { return std::nullopt; }
  virtual Element systemWide() = 0;
  // Bounds every later call on elements of this application.
  virtual void setMessagingTimeout(const Element& application, double seconds) = 0;

  virtual AxRead copyAttribute(const Element& element, const std::string& attribute) = 0;
  virtual int setAttribute(const Element& element, const std::string& attribute, bool value) = 0;
  // "AXPress" and "AXRaise"; success only when the action was done.
  virtual int performAction(const Element& element, const std::string& action) = 0;
  // The deepest element at a point; value is an Element on success.
  virtual AxRead elementAtPosition(const Element& systemWide, float x, float y) = 0;
  // An element at a point that answers what `reads` names as the deepest
  // one would: its process, and with processAndWindow also its "AXWindow"
  // and that window's frame. A backend may stop above the deepest element
  // where each level down costs a call into the application; by default it
  // is the deepest element itself.
  virtual AxRead elementForChecksAt(float x, float y, CheckReads reads) {
    (void)reads;
    return elementAtPosition(systemWide(), x, y);
  }
  virtual int pid(const Element& element, pid_t& out) = 0;

  // A reader for one walk over the application's elements. The default reads
  // one attribute at a time.
  virtual std::unique_ptr<AxBatchReader> batchReader(const Element& application);
};

// Reads one attribute at a time through copyAttribute.
class SequentialBatchReader final : public AxBatchReader {
 public:
  explicit SequentialBatchReader(Accessibility& accessibility) : accessibility_(accessibility) {}
  std::vector<std::vector<AxRead>> read(const std::vector<Element>& elements,
                                        const std::vector<std::string>& attributes) override {
    std::vector<std::vector<AxRead>> out;
    out.reserve(elements.size());
    for (const auto& element : elements) {
      auto& row = out.emplace_back();
      row.reserve(attributes.size());
      for (const auto& attribute : attributes) row.push_back(accessibility_.copyAttribute(element, attribute));
    }
    return out;
  }

 private:
  Accessibility& accessibility_;
};

inline std::unique_ptr<AxBatchReader> Accessibility::batchReader(const Element&) {
  return std::make_unique<SequentialBatchReader>(*this);
}

}  // namespace vellora
