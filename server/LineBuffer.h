// Cuts newline-delimited lines out of a byte stream that arrives in reads of
// any size. Keeps the unterminated tail; never looks at a byte twice while
// searching for the line feed. One owner thread; no lock.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace vellora {

class LineBuffer {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }

  // Calls onLine with each complete non-empty line (without its line feed),
  // in order; an onLine that takes a second argument is told whether no
  // further complete line is buffered after this one. The view is valid only
  // during the call.
  template <typename OnLine>
  void drain(OnLine&& onLine) {
    std::size_t start = 0;
    std::size_t feed = pending_.find('\n', scanned_);
    while (feed != std::string::npos) {
      const std::size_t next = pending_.find('\n', feed + 1);
      std::string_view line(pending_.data() + start, feed - start);
      start = feed + 1;
      if (!line.empty()) {
        if constexpr (std::is_invocable_v<OnLine&, std::string_view, bool>)
          onLine(line, next == std::string::npos);
        else
          onLine(line);
      }
      feed = next;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
  }

  // Bytes waiting for their line feed.
  std::size_t pendingSize() const { return pending_.size(); }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
};

}  // namespace vellora
