// Synthetic input through XTest on the server thread's own X connection:
// the pointer, the wheel and separate clicks kept apart here; keys and text
// of any script through X11Typing, which maps spare keycodes for the
// characters a text needs and stops a text (postText says how far it got)
// when the client it goes to does not answer. Each press waits for the
// window manager to have handled the one before (X11ManagerProbe), and
// separate clicks are kept apart by the desktop's double-click settings
// (X11XSettings). post(), postText() and textEnded() from the server
// thread only; nothing throws: an event that cannot be sent is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Events.h"

namespace vellora::x11 {

class X11Context;
class EventsWire;
class X11Typing;

class X11Events final : public Events {
 public:
  // One wheel click of buttons 4-7 stands for this many pixels: about what
  // GTK, Qt and browsers scroll a view of ordinary height per click.
  static constexpr double pixelsPerWheelClick = 50;
  // More would keep the server thread busy for nothing: no view scrolls
  // further than 10,000 pixels in one request in practice.
  static constexpr int mostWheelClicks = 200;
  // Used when no settings daemon publishes Net/DoubleClickTime and
  // Net/DoubleClickDistance (GTK's own defaults).
  static constexpr int defaultDoubleClickMilliseconds = 400;
  static constexpr int defaultDoubleClickDistance = 5;

  explicit X11Events(X11Context& context);
  ~X11Events() override;
  X11Events(const X11Events&) = delete;
  X11Events& operator=(const X11Events&) = delete;

  void post(const SyntheticEvent& event) override;
  TextPosted postText(const SyntheticEvent& down) override;
  // Typing waits for the focused client only where the keyboard map must
  // change under keys it may not have read yet.
  bool pacesText() const override { return true; }
  void textEnded() override;

  // The X keysym a macOS-style virtual key code stands for, if any.
  static std::optional<unsigned long> keysymOfKeyCode(std::uint16_t code);
  // The keysym that types a character, if it can be typed.
  static std::optional<unsigned long> keysymOfCharacter(char32_t character);
  static int wheelClicks(std::int32_t pixels);

  // For tests: the spare keycodes currently mapped for typing.
  std::size_t mappedKeycodes() const;
  // For tests and benchmarks: keyboard map changes made so far.
  std::size_t mapChanges() const;

 private:
  friend class EventsWire;
  struct State;
  // The keyboard side, once the server thread's connection has XTest.
  X11Typing* typing();
  X11Context& context_;
  std::unique_ptr<State> state_;
};

}  // namespace vellora::x11
