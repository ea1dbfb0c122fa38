#include "input/FocusWatch.h"

#include <vector>

#include "wire/HelperError.h"

namespace vellora {

std::shared_ptr<FocusWatch> FocusWatch::create(Accessibility& accessibility, MainLoop& loop, Clock& clock) {
  return std::shared_ptr<FocusWatch>(new FocusWatch(accessibility, loop, clock));
}

FocusWatch::FocusWatch(Accessibility& accessibility, MainLoop& loop, Clock& clock)
    : accessibility_(accessibility), loop_(loop), clock_(clock) {}

FocusWatch::Focus FocusWatch::focus(pid_t pid) {
  Element app = accessibility_.application(pid);
  accessibility_.setMessagingTimeout(app, focusTimeout);
  AxRead read = accessibility_.copyAttribute(app, "AXFocusedWindow");
  if (read.status == axstatus::noValue) return {Focus::Kind::noWindow, {}};
  const Element* window = std::get_if<Element>(&read.value);
  if (!read.ok() || !window || !*window) return {Focus::Kind::unreadable, {}};
  // A minimized window cannot take keys; any other answer leaves it usable.
  AxRead minimized = accessibility_.copyAttribute(*window, "AXMinimized");
  const bool* flag = std::get_if<bool>(&minimized.value);
  if (minimized.ok() && flag && *flag) return {Focus::Kind::noWindow, {}};
  return {Focus::Kind::window, *window};
}

Element FocusWatch::focusedWindowOrNone(pid_t pid) {
  Focus f = focus(pid);
  return f.kind == Focus::Kind::window ? f.window : Element{};
}

std::string FocusWatch::title(const Element& window) {
  AxRead read = accessibility_.copyAttribute(window, "AXTitle");
  const std::string* text = std::get_if<std::string>(&read.value);
  return read.ok() && text ? *text : std::string();
}

void FocusWatch::looked(const std::string& turn, pid_t pid) {
  Element window = focusedWindowOrNone(pid);
  std::scoped_lock hold(lock_);
  entries_[{turn, pid}] = Entry{window, distantPast};
}

void FocusWatch::lookedAtScreen(const std::string& turn) {
  std::vector<pid_t> pids;
  {
    std::scoped_lock hold(lock_);
    for (const auto& [key, entry] : entries_)
      if (key.first == turn) pids.push_back(key.second);
  }
  for (pid_t pid : pids) {
    Element window = focusedWindowOrNone(pid);
    std::scoped_lock hold(lock_);
    entries_[{turn, pid}] = Entry{window, distantPast};
  }
}

void FocusWatch::acted(const std::string& turn, pid_t pid) {
  const double settle = clock_.now() + settling;
  {
    std::scoped_lock hold(lock_);
    entries_[{turn, pid}] = Entry{{}, settle};
  }
  std::weak_ptr<FocusWatch> weak = weak_from_this();
  loop_.background(settling, [weak, turn, pid, settle] {
    auto self = weak.lock();
    if (!self) return;
    Element window = self->focusedWindowOrNone(pid);
    std::scoped_lock hold(self->lock_);
    auto it = self->entries_.find({turn, pid});
    // A newer acted, looked or lookedAtScreen replaced the entry: its record
    // wins over this older one.
    if (it != self->entries_.end() && it->second.settlesAt == settle) it->second.window = window;
  });
}

void FocusWatch::check(const std::string& turn, const ResolvedApp& app, bool needsWindow) {
  Focus current = focus(app.pid);
  if (current.kind == Focus::Kind::unreadable) return;
  if (current.kind == Focus::Kind::noWindow) {
    if (!needsWindow) return;
    throw HelperError(errc::targetChanged, app.name +
                                               " has no window that can take the keys; it may have closed. The keys "
                                               "were not sent. Take a screenshot to see what changed.");
  }
  bool refused = false;
  {
    std::scoped_lock hold(lock_);
    auto [it, inserted] = entries_.try_emplace({turn, app.pid}, Entry{{}, distantPast});
    Entry& entry = it->second;
    if (entry.window && clock_.now() >= entry.settlesAt && !(entry.window == current.window)) {
      refused = true;
    } else {
      entry.window = current.window;
    }
  }
  if (!refused) return;
  std::string name = title(current.window);
  std::string message = "the keys would go to another " + app.name + " window";
  if (!name.empty()) message += " (\"" + name + "\")";
  message +=
      ", not to the one you last worked in. The keys were not sent. Take a screenshot, then click in the "
      "window you want.";
  throw HelperError(errc::targetChanged, message);
}

void FocusWatch::forget(const std::string& turn) {
  std::scoped_lock hold(lock_);
  std::erase_if(entries_, [&](const auto& item) { return item.first.first == turn; });
}

std::optional<Element> FocusWatch::remembered(const std::string& turn, pid_t pid) {
  std::scoped_lock hold(lock_);
  auto it = entries_.find({turn, pid});
  if (it == entries_.end() || !it->second.window) return std::nullopt;
  return it->second.window;
}

bool FocusWatch::hasEntry(const std::string& turn, pid_t pid) {
  std::scoped_lock hold(lock_);
  return entries_.count({turn, pid}) > 0;
}

}  // namespace vellora
