#include "text/Graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace vellora::text {

namespace {

struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct TextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

// Walks the cluster ends of the text, stopping early when `visit` says so.
// ICU works on the UTF-8 bytes in place, so the offsets are byte offsets.
template <class Visit>
void eachEnd(std::string_view utf8, Visit visit) {
  if (utf8.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
  std::unique_ptr<UBreakIterator, BreakCloser> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) {
    // Without break rules every byte would be wrong; the whole text is then
    // taken as one piece rather than cut inside a character.
    visit(utf8.size());
    return;
  }
  for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get()))
    if (!visit(static_cast<std::size_t>(end))) return;
}

}  // namespace

std::vector<std::size_t> graphemeEnds(std::string_view utf8) {
  std::vector<std::size_t> ends;
  eachEnd(utf8, [&](std::size_t end) {
    ends.push_back(end);
    return true;
  });
  return ends;
}

std::string_view firstGraphemes(std::string_view utf8, std::size_t count) {
  if (count == 0) return utf8.substr(0, 0);
  // A cluster holds at least one byte: text no longer than that is whole,
  // without asking the break rules (most labels are short).
  if (utf8.size() <= count) return utf8;
  std::size_t seen = 0;
  std::size_t cut = utf8.size();
  eachEnd(utf8, [&](std::size_t end) {
    if (++seen < count) return true;
    cut = end;
    return false;
  });
  return utf8.substr(0, cut);
}

}  // namespace vellora::text
