// Accessibility on AT-SPI, spoken over D-Bus with GDBus on the backend's
// private accessibility-bus connection (never libatspi, which fights GTK for
// the main context). Elements are AT-SPI objects (bus name + object path);
// roles, names, values and extents are read into the helper's attribute
// vocabulary by AtSpiReader, extents converted to X root pixels per
// application (AtSpiUnits). The X server is the truth for what is where:
// window raising, the hit test's topmost window and its process, and the
// windows of applications that are not on the accessibility bus, which
// answer as X elements (AtSpiXClients). Only calls every toolkit answers
// safely are made (never Properties.GetAll on an accessible: Qt 5 crashes
// on it). Safe from any thread; every call is bounded by the messaging
// timeout of the element's application (2 s until one is set). Failures
// come back as statuses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiReader.h"
#include "platform/x11/AtSpiTrust.h"
#include "platform/x11/X11Context.h"

namespace vellora::x11 {

class X11Accessibility final : public Accessibility, private AtSpiReader::Places {
 public:
  explicit X11Accessibility(X11Context& context);

  // The accessibility bus answers, its registry answers, and the desktop has
  // accessibility switched on (see AtSpiTrust: kept current by the buses'
  // change signals, asked afresh whenever those are not being received).
  bool isProcessTrusted() override;
  void prepareTrustCheck() override;

  // The registered application whose bus connection belongs to the process;
  // else, when the process shows X windows, its X element.
  Element application(pid_t pid) override;
  bool exposesTree(const Element& application) override;
  // The root window.
  std::optional<Rect> screenBounds() override;
  Element systemWide() override { return {"system-wide", "/"}; }
  void setMessagingTimeout(const Element& application, double seconds) override;
  // "AXFocusedWindow" of an application is its active window, else the
  // window of its focused object, else its topmost shown window (the one
  // that takes the keys when it comes forward); no value when it shows none.
  AxRead copyAttribute(const Element& element, const std::string& attribute) override;
  // "AXFrontmost" true activates the application's topmost window.
  int setAttribute(const Element& element, const std::string& attribute, bool value) override;
  // "AXPress": the object's action named click, press or activate, else its
  // first; text fields have none (a click puts the caret in instead).
  // "AXRaise": activates the window's X window.
  int performAction(const Element& element, const std::string& action) override;
  // The topmost X window at the point, its application, and the deepest
  // object there (Component.GetAccessibleAtPoint answers one level at a
  // time, asked in the application's units). The X window itself when its
  // process is not on the bus or shows no accessible window there.
  AxRead elementAtPosition(const Element& systemWide, float x, float y) override;
  // As elementAtPosition, without the descent: for the process alone the
  // application, once it has answered for its windows (one that does not
  // answer fails the hit as it would); with the window, the application's
  // window there, as the X element of the X window that shows it when one
  // does (which answers "AXWindow" and the frame from the window model).
  AxRead elementForChecksAt(float x, float y, CheckReads reads) override;
  int pid(const Element& element, pid_t& out) override;
  // Bulk reads over the application's cache.
  std::unique_ptr<AxBatchReader> batchReader(const Element& application) override;

 private:
  // How far below the application a hit goes.
  enum class Depth { application, window, deepest };
  AxRead hit(float x, float y, Depth depth);
  // The application's window at a point: the one the X window `shown`
  // shows, else the first whose frame holds the point; none when no window
  // answered for it. Its placement when an X window shows it.
  struct Toplevel {
    Element element;
    std::optional<Placement> placement;
  };
  std::optional<Toplevel> toplevelAt(GDBusConnection* connection, const Element& app, const std::vector<Element>& all,
                                     std::uint32_t shown, Point at, int ms);
  // The registry's list of applications, and the one of a process in it.
  static Call registryChildren();
  Element applicationAmong(GDBusConnection* connection, const Reply& children, pid_t pid);
  DBusConnectionRef bus();
  int timeoutMs(const std::string& service);
  std::optional<pid_t> pidOf(GDBusConnection* bus, const std::string& service);
  bool activateTopWindowOf(pid_t pid, const std::optional<Element>& window);
  AxRead frontWindowOf(AtSpiReader& reader, const Element& application);
  AtSpiReader reader(GDBusConnection* bus, bool useCache, std::optional<int> timeout = std::nullopt);

  // AtSpiReader::Places
  Units unitsOf(const std::string& service) override;
  std::vector<XClient> clientsOf(const std::string& service) override;
  void measuredScale(const std::string& service, double scale) override;

  X11Context& context_;
  AtSpiTrust trust_;
  std::mutex lock_;  // guards the five fields below
  std::map<std::string, int> timeouts_;
  std::map<std::string, pid_t> pids_;
  std::map<pid_t, std::string> chosen_;  // the application a hit last found for a process
  std::map<std::string, Units> units_;   // a unique bus name never passes to another application
  DBusConnectionRef listening_;          // the connection our event listener is registered on
};

}  // namespace vellora::x11
