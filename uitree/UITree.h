// The UI tree reader: an application's accessibility tree as bounded text,
// one line per visible element, and per turn the table of element references
// (e1, e2, …) of the latest read so a later click can press that element.
// Owned by the Session. read and element run on the request thread, forget
// where a turn ends; `lock` guards only the tables and is never held during
// a walk. Failures are HelperError.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "apps/ResolvedApp.h"
#include "platform/Accessibility.h"
#include "platform/Geometry.h"

namespace vellora {

namespace uitree {
inline constexpr int deepestDepth = 40;
inline constexpr std::size_t budgetBytes = 40960;
inline constexpr std::size_t labelLength = 200;  // grapheme clusters
inline constexpr double messagingTimeout = 2.0;  // seconds
inline constexpr const char* cutLine = "(cut at 40 KB)";
}  // namespace uitree

class UITree {
 public:
  explicit UITree(Accessibility& accessibility);
  UITree(const UITree&) = delete;
  UITree& operator=(const UITree&) = delete;

  // Walks every window of the application and returns the text; on success
  // the turn's references are replaced by this read's. With `details`, each
  // line may also end with the element's states " {focused,checked}" and its
  // current value " = \"…\"" (never a secure field's).
  std::string read(const std::string& turn, const ResolvedApp& app, bool details = false);
  // The element behind a reference of the turn's latest read.
  Element element(const std::string& turn, const std::string& ref, const ResolvedApp& app);
  void forget(const std::string& turn);

 private:
  struct Ref {
    Element element;
    pid_t pid = 0;
  };
  using RefTable = std::map<std::string, Ref>;

  Accessibility& accessibility_;
  std::mutex lock_;
  std::map<std::string, RefTable> refs_;
};

}  // namespace vellora
