#include "platform/x11/X11WindowModel.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11XSettings.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {
namespace {

using A = AtomId;
using xcbr::answer;

std::mutex registryLock;
// Never destroyed: threads still reading while the process exits find the
// models in place.
auto* models = new std::map<std::string, X11WindowModel*>();

}  // namespace

X11WindowModel& X11WindowModel::of(const std::string& displayName) {
  std::scoped_lock hold(registryLock);
  // Registered once the X libraries are loaded, so it runs before exit
  // finalises them: a model still asking the server then (its thread
  // reading what a closing application's windows told, a reader on another
  // thread) would call into torn-down extension state.
  static const bool quiescing = (std::atexit(quiesceAll), true);
  (void)quiescing;
  auto& model = (*models)[displayName];
  if (!model) model = new X11WindowModel(displayName);
  return *model;
}

void X11WindowModel::quiesceAll() {
  std::scoped_lock hold(registryLock);
  // From now on readers get the picture as it stands and the thread stops;
  // the work in hand is waited for, though not for ever: exit may have been
  // called from inside it (Xlib ends the process from a reader when the
  // server goes away).
  for (auto& [name, model] : *models) model->exiting_ = true;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& [name, model] : *models)
    while (std::chrono::steady_clock::now() < giveUp) {
      if (model->lock_.try_lock()) {
        model->lock_.unlock();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

X11WindowModel::X11WindowModel(std::string displayName) : displayName_(std::move(displayName)) {}

std::uint64_t X11WindowModel::connections() {
  std::scoped_lock hold(lock_);
  return connections_;
}

std::uint32_t X11WindowModel::clientBase() {
  std::scoped_lock hold(lock_);
  return connection_ && !xcb_connection_has_error(connection_) ? xcb_get_setup(connection_)->resource_id_base : 0;
}

X11WindowModel::Traffic X11WindowModel::traffic() {
  std::scoped_lock hold(lock_);
  // XNextRequest takes the connection back from XCB, which tells it every
  // request XCB sent meanwhile.
  std::scoped_lock wire(syncs_.wire());
  std::uint64_t requests = display_ && !xcb_connection_has_error(connection_) ? XNextRequest(display_) - 1 : 0;
  return {readings_, roundTrips_, requests};
}

bool X11WindowModel::connectLocked() {
  if (displayName_.empty()) return false;
  Display* d = XOpenDisplay(displayName_.c_str());
  if (!d) return false;
  // The thread starts with the first connection: a model nobody read costs
  // nothing.
  if (wake_ < 0) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([this] { run(); }).detach();
  }
  // Events are read through XCB; Xlib only converts titles and asks XRes.
  XSetEventQueueOwner(d, XCBOwnsEventQueue);
  display_ = d;
  connection_ = XGetXCBConnection(d);
  ++connections_;
  picture_ = WindowPicture{};
  marks_ = Marks{};
  watched_.clear();
  unframed_.clear();
  managerless_ = false;
  picture_.atoms = internAtoms(connection_);
  const int screenNumber = DefaultScreen(d);
  picture_.root = static_cast<xcb_window_t>(RootWindow(d, screenNumber));
  picture_.screen = Rect{0, 0, static_cast<double>(DisplayWidth(d, screenNumber)),
                         static_cast<double>(DisplayHeight(d, screenNumber))};
  // Structure changes of the root itself bring the MANAGER messages of a
  // new settings daemon.
  const std::uint32_t rootEvents =
      XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, picture_.root, XCB_CW_EVENT_MASK, &rootEvents);
  // The monitor layout changes with RandR's notices (and with the work
  // area the manager publishes on the root, whose changes come as above).
  layout_.reset();
  settingsOwner_ = XCB_WINDOW_NONE;
  int randrError = 0;
  randrEvents_ = -1;
  if (XRRQueryExtension(d, &randrEvents_, &randrError))
    XRRSelectInput(d, picture_.root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  else
    randrEvents_ = -1;
  XFlush(d);
  xcb_flush(connection_);
  publishLocked();
  std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
    // The thread still drains on its next wake-up; nothing is lost.
  }
  return true;
}

void X11WindowModel::publishLocked() { syncs_.use(connection_); }

void X11WindowModel::dropConnectionLocked() {
  // A broken Xlib connection is not closed: closing syncs with a server that
  // is gone, which Xlib answers by ending the process. The few bytes stay.
  static auto* broken = new std::vector<Display*>();
  if (display_) broken->push_back(display_);
  display_ = nullptr;
  connection_ = nullptr;
  picture_.connected = false;
  publishLocked();
}

xcb_connection_t* X11WindowModel::answerSince(std::uint64_t begun) {
  auto ask = [this](SharedRoundTrips::Connection on) {
    auto* c = static_cast<xcb_connection_t*>(const_cast<void*>(on));
    ++roundTrips_;
    const auto cookie = xcb_get_input_focus(c);
    xcb_flush(c);
    return std::function<bool()>([c, cookie] { return answer(xcb_get_input_focus_reply, c, cookie) != nullptr; });
  };
  return static_cast<xcb_connection_t*>(const_cast<void*>(syncs_.answerSince(begun, ask)));
}

std::shared_ptr<const X11WindowScan> X11WindowModel::scan(Display* fallback, bool viewableOnly, Freshness freshness) {
  std::shared_ptr<const X11WindowScan> out;
  // Read under the lock as it is: the cache belongs to the model's picture
  // alone, never to a fallback's.
  auto take = [&](const WindowPicture& picture) {
    if (&picture == &picture_) {
      out = scanLocked(viewableOnly);
    } else {
      out = std::make_shared<const X11WindowScan>(picture.scan(viewableOnly));
    }
  };
  read(fallback, take, freshness);
  return out;
}

const std::shared_ptr<const X11WindowScan>& X11WindowModel::scanLocked(bool viewableOnly) {
  auto& cached = scans_[viewableOnly ? 1 : 0];
  if (!cached.scan || cached.generation != generation_) {
    // Named once, for the whole process: no other list, of this model or
    // another, is ever taken for this one.
    static std::atomic<std::uint64_t> lastVersion{0};
    auto made = std::make_shared<X11WindowScan>(picture_.scan(viewableOnly));
    made->version = ++lastVersion;
    cached = {generation_, std::move(made)};
  }
  return cached.scan;
}

std::shared_ptr<const X11ProcessWindows> X11WindowModel::processWindows(Display* fallback, std::optional<pid_t> pid,
                                                                        Freshness freshness) {
  std::shared_ptr<const X11ProcessWindows> out;
  auto take = [&](const WindowPicture& picture) {
    if (&picture != &picture_) {
      const X11WindowScan all = picture.scan(false);
      const pid_t active = X11ProcessWindows::activePidOf(all);
      out = std::make_shared<const X11ProcessWindows>(X11ProcessWindows::of(all, pid.value_or(active), active));
      return;
    }
    // Read from the list once per process asked, and again only when the
    // windows it holds, their order, owners or kinds changed.
    auto& cached = processes_;
    if (!cached.built || cached.generation != kindsGeneration_) {
      cached.byPid.clear();
      cached.generation = kindsGeneration_;
      cached.activePid = X11ProcessWindows::activePidOf(*scanLocked(false));
      cached.built = true;
    }
    const pid_t of = pid.value_or(cached.activePid);
    auto& known = cached.byPid[of];
    if (!known)
      known =
          std::make_shared<const X11ProcessWindows>(X11ProcessWindows::of(*scanLocked(false), of, cached.activePid));
    out = known;
  };
  read(fallback, take, freshness);
  return out;
}

void X11WindowModel::read(Display* fallback, const std::function<void(const WindowPicture&)>& reader,
                          Freshness freshness) {
  // The moment this reading begins.
  const std::uint64_t begun = syncs_.begin();
  xcb_connection_t* answered = freshness == Freshness::asked && !exiting_ ? answerSince(begun) : nullptr;
  {
    std::scoped_lock hold(lock_);
    if (exiting_) {
      reader(picture_);
      return;
    }
    // A connection the server dropped may look sound until its round trip
    // fails: then a new one is made at once, and only when that fails too
    // does the reader get a full scan on its own connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (connection_ && xcb_connection_has_error(connection_)) dropConnectionLocked();
      if (!connection_ && !connectLocked()) break;
      if (refreshLocked(freshness, answered && answered == connection_)) {
        ++readings_;
        reader(picture_);
        return;
      }
      answered = nullptr;
      dropConnectionLocked();
    }
  }
  reader(fullPicture(fallback));
}

std::optional<X11WindowModel::Layout> X11WindowModel::knownLayout() {
  std::scoped_lock hold(lock_);
  if (exiting_) return layout_;
  if (connection_ && xcb_connection_has_error(connection_)) dropConnectionLocked();
  if (!connection_ && !connectLocked()) return std::nullopt;
  drainLocked();
  if (!layout_ || marks_.layout) {
    // Cleared before the reading: a notice sent while it runs marks again.
    marks_.layout = false;
    Layout layout;
    {
      std::scoped_lock wire(syncs_.wire());
      // A settings daemon that ends meanwhile leaves a BadWindow for its
      // property: the model's connection is nobody else's business.
      XErrorTrap trap(display_, XErrorTrap::End::noWait);
      layout = Layout{monitorsOf(display_), workAreaOf(display_)};
      // The settings daemon's window tells of its changes; the mask is the
      // one the model gives every window it watches, which it may be.
      const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display_));
      settingsOwner_ =
          static_cast<xcb_window_t>(XGetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False)));
      if (settingsOwner_ != XCB_WINDOW_NONE) {
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, settingsOwner_, XCB_CW_EVENT_MASK, &events);
      }
      const auto settings = xsettingsIntegers(display_);
      auto animations = settings.find("Gtk/EnableAnimations");
      layout.reduceMotion = animations != settings.end() && animations->second == 0;
    }
    if (xcb_connection_has_error(connection_)) {
      dropConnectionLocked();
      return std::nullopt;
    }
    layout_ = std::move(layout);
  }
  return layout_;
}

void X11WindowModel::run() {
  for (;;) {
    int fd = -1;
    {
      std::scoped_lock hold(lock_);
      if (connection_ && !xcb_connection_has_error(connection_)) fd = xcb_get_file_descriptor(connection_);
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(fds, fd >= 0 ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      if (::read(wake_, &count, sizeof count) < 0) count = 0;
    }
    // What woke the thread may be the answer a fresh reading waits for: the
    // reading takes it, and the events before it, itself.
    syncs_.awaitQuiet();
    std::scoped_lock hold(lock_);
    if (exiting_) return;
    if (!connection_ || xcb_connection_has_error(connection_)) continue;
    drainLocked();
    // What the events marked is asked at once, as the next reader would ask
    // it: a check then finds the picture brought up to date and pays its one
    // round trip and nothing more. A click's own stir (the manager
    // restacking, the overlay's panels) is read between clicks.
    if (picture_.connected && pendingLocked() && !refreshLocked(Freshness::received, false)) dropConnectionLocked();
  }
}

}  // namespace vellora::x11
