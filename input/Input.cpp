#include "input/Input.h"

#include <unicode/ustring.h>

#include "apps/Apps.h"
#include "apps/WindowList.h"
#include "ax/ElementFrame.h"
#include "input/Keys.h"
#include "input/OwnEventMarker.h"
#include "platform/Accessibility.h"
#include "platform/MainLoop.h"
#include "platform/Workspace.h"
#include "text/Graphemes.h"
#include "wire/HelperError.h"

namespace vellora::Input {

namespace {

[[noreturn]] void fail(const char* code, std::string message) { throw HelperError(code, std::move(message)); }

std::u16string utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::string utf8(std::u16string_view units) {
  if (units.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, nullptr, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::optional<pid_t> frontmostPid(Platform& platform) {
  auto front = platform.workspace.frontmostApplication();
  if (!front) return std::nullopt;
  return front->pid;
}

std::optional<Rect> boundsOf(Platform& platform, std::uint32_t number) {
  const auto windows = sharedOnScreenWindows(platform.windows);
  for (const auto& w : *windows)
    if (w.id == number) return w.bounds;
  return std::nullopt;
}

void checkNamedWindowInFront(Platform& platform, const InputTarget& target) {
  const auto windows = sharedOnScreenWindows(platform.windows);
  for (const auto& w : *windows) {
    if (w.layer != 0 || w.pid != target.app.pid) continue;
    if (w.id == *target.window) return;
    break;
  }
  fail(errc::targetChanged, "the named window is not in front");
}

void checkPoint(const Delivery& delivery, const InputTarget& target, Point at, const RunningApp& front) {
  Platform& platform = delivery.platform;
  Accessibility& ax = platform.accessibility;
  if (delivery.letClickThrough) delivery.letClickThrough(at);
  // Without a named window only the process of what is there decides.
  const CheckReads reads = target.window ? CheckReads::processAndWindow : CheckReads::process;
  AxRead hit = ax.elementForChecksAt(static_cast<float>(at.x), static_cast<float>(at.y), reads);
  const Element* element = hit.as<Element>();
  pid_t owner = 0;
  if (!element || !*element || ax.pid(*element, owner) != axstatus::success)
    fail(errc::targetChanged, "nothing is at that point");
  // The front application was described a moment ago: a point on it needs
  // no second look.
  bool own = owner == front.pid ? Apps::isOwn(platform, front) : Apps::isOwn(platform, owner);
  if (own) fail(errc::refusedOwnWindow, "the point is on a Vellora window");
  if (owner != front.pid) fail(errc::targetChanged, "another app is at that point");
  if (!target.window) return;
  AxRead container = ax.copyAttribute(*element, axattr::window);
  const Element* window = container.as<Element>();
  std::optional<Rect> frame = window && *window ? axFrame(ax, *window) : std::nullopt;
  std::optional<Rect> bounds = boundsOf(platform, *target.window);
  if (frame && bounds && *frame == *bounds) return;
  fail(errc::targetChanged, "another " + target.app.name + " window is at that point");
}

void postKeyPair(Events& events, std::uint16_t code, std::u16string unicode) {
  SyntheticEvent down;
  down.kind = SyntheticEvent::Kind::key;
  down.keyCode = code;
  down.keyDown = true;
  down.unicode = std::move(unicode);
  SyntheticEvent up = down;
  up.keyDown = false;
  post(events, std::move(down));
  post(events, std::move(up));
}

// The whole characters of a chunk within its first `units` UTF-16 units: a
// character cut short did not arrive as itself.
std::size_t charactersWithin(const std::u16string& chunk, std::size_t units) {
  if (units >= chunk.size()) return characterCount(chunk);
  std::string text = utf8(chunk);
  std::size_t count = 0, begin = 0, covered = 0;
  for (std::size_t end : text::graphemeEnds(text)) {
    covered += utf16(std::string_view(text).substr(begin, end - begin)).size();
    begin = end;
    if (covered > units) break;
    ++count;
  }
  return count;
}

// Whatever the backend changed to type a text is put back however typing
// ends.
class TextScope {
 public:
  explicit TextScope(Events& events) : events_(events) {}
  ~TextScope() { events_.textEnded(); }
  TextScope(const TextScope&) = delete;
  TextScope& operator=(const TextScope&) = delete;

 private:
  Events& events_;
};

}  // namespace

void post(Events& events, SyntheticEvent event) {
  event.userData = ownEventMarker;
  events.post(event);
}

void checkTarget(const Delivery& delivery, const InputTarget& target, std::optional<Point> at, Needs needs) {
  if (!target.isStopped || target.isStopped()) fail(errc::stoppedByUser, stoppedMessage);
  if (!needs.front) return;
  Platform& platform = delivery.platform;
  auto front = platform.workspace.frontmostApplication();
  if (!front) fail(errc::targetChanged, "no app is in front");
  if (front->bundleIdentifier && Apps::isOwnIdentifier(*front->bundleIdentifier))
    fail(errc::refusedOwnWindow, "Vellora is in front");
  if (front->pid != target.app.pid)
    fail(errc::targetChanged, front->localizedName.value_or("another app") + " is in front, not " + target.app.name);
  if (!at) {
    if (target.window) checkNamedWindowInFront(platform, target);
    target.focus->check(target.turn, target.app, needs.window);
    return;
  }
  checkPoint(delivery, target, *at, *front);
}

void bringToFront(const Delivery& delivery, const InputTarget& target) {
  Platform& platform = delivery.platform;
  Accessibility& ax = platform.accessibility;
  if (!ax.isProcessTrusted()) fail(errc::permissionNeeded, accessibilityMissing);
  // Asked now, not taken from the app list the request resolved against: the
  // person may have brought another app forward since.
  if (frontmostPid(platform) == target.app.pid && !target.window) return;
  ax.setAttribute(ax.application(target.app.pid), axattr::frontmost, true);
  if (target.window) {
    if (auto window = axWindow(platform, target.app.pid, *target.window)) ax.performAction(*window, "AXRaise");
  }
  // Not coming forward in time is no error here: the checks that follow
  // refuse a target that is not in front.
  const double start = platform.clock.now();
  while (platform.clock.now() - start < frontWait) {
    if (frontmostPid(platform) == target.app.pid) return;
    platform.clock.sleep(frontPoll);
  }
}

std::optional<Element> axWindow(Platform& platform, pid_t pid, std::uint32_t number) {
  Accessibility& ax = platform.accessibility;
  AxRead read = ax.copyAttribute(ax.application(pid), axattr::windows);
  const auto* list = read.as<std::vector<Element>>();
  if (!list) return std::nullopt;
  std::optional<Rect> bounds = boundsOf(platform, number);
  for (const auto& element : *list)
    if (axFrame(ax, element) == bounds) return element;
  return std::nullopt;
}

std::vector<std::u16string> chunks(std::string_view line) {
  std::vector<std::u16string> out;
  std::u16string current;
  std::size_t begin = 0;
  for (std::size_t end : text::graphemeEnds(line)) {
    std::u16string character = utf16(line.substr(begin, end - begin));
    begin = end;
    if (!current.empty() && current.size() + character.size() > chunkUnits) {
      out.push_back(std::move(current));
      current.clear();
    }
    current += character;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::size_t characterCount(std::string_view text) { return text::graphemeEnds(text).size(); }

std::size_t characterCount(std::u16string_view units) { return characterCount(utf8(units)); }

void typeLines(const Delivery& delivery, const std::string& text, const InputTarget& target, std::size_t& typed) {
  Platform& platform = delivery.platform;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (std::size_t cut = rest.find('\n'); cut != std::string_view::npos; cut = rest.find('\n')) {
    lines.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  lines.push_back(rest);

  static const std::uint16_t returnCode = Keys::code("return").value_or(Keys::returnKey);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (auto& chunk : chunks(lines[i])) {
      checkTarget(delivery, target, std::nullopt);
      SyntheticEvent down;
      down.kind = SyntheticEvent::Kind::key;
      down.keyDown = true;
      down.unicode = chunk;
      down.userData = ownEventMarker;
      TextPosted sent = platform.events.postText(down);
      typed += charactersWithin(chunk, sent.units);
      if (sent.notAnswering) fail(errc::failed, target.app.name + notRespondingSuffix);
      if (!platform.events.pacesText()) platform.clock.sleep(chunkPause);
    }
    if (i + 1 < lines.size()) {
      checkTarget(delivery, target, std::nullopt);
      postKeyPair(platform.events, returnCode, {});
      typed += 1;
      platform.clock.sleep(returnPause);
    }
  }
}

void type(const Delivery& delivery, const std::string& text, const InputTarget& target) {
  bringToFront(delivery, target);
  std::size_t typed = 0;
  TextScope scope(delivery.platform.events);
  try {
    typeLines(delivery, text, target, typed);
  } catch (const HelperError& e) {
    if (typed == 0) throw;
    throw HelperError(e.code(), e.message() + " Only the first " + std::to_string(typed) + " of " +
                                    std::to_string(characterCount(text)) + " characters were typed.");
  }
}

}  // namespace vellora::Input
