// The keyboard side of the X11 backend's synthetic input: keys found by
// keysym in the current map, and text of any script typed through spare
// keycodes (those with no keysym) mapped for the characters it needs and
// put back afterwards. A keycode already pressed is mapped afresh or put
// back only once the client it went to has read everything sent before (an
// EWMH ping round trip), and keys on freshly mapped keycodes wait until the
// client has read the change, so no application translates a key with
// another mapping; a client that does not answer stops the text there and
// keeps its keys mapped until it answers or goes. Every press is entered in
// the key ledger. The map and its spare keycodes are X11Keymap's, the ping
// X11ClientPing's. Used by X11Events on the server thread's connection
// only; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Events.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace vellora::x11 {

class X11Typing {
 public:
  explicit X11Typing(Display* display);
  // Puts the keyboard back, even under keys a client that stopped answering
  // has not read: the person's keyboard must not stay changed after the
  // helper.
  ~X11Typing();
  X11Typing(const X11Typing&) = delete;
  X11Typing& operator=(const X11Typing&) = delete;

  // The user data the ledger records for the presses that follow.
  void setUserData(std::int64_t data);
  // Types the text of one text event; how much went out.
  TextPosted type(const std::u16string& units);
  // One key combination, down and up; a key the map lacks is mapped for it
  // and put back after its release.
  void keyDown(const SyntheticEvent& event);
  void keyUp(const SyntheticEvent& event);
  // Something other than a key was posted.
  void otherEvent();
  void textEnded();

  std::size_t mappedKeycodes() const;
  std::size_t mapChanges() const;

 private:
  friend class TypingWire;
  struct State;
  Display* display_;
  std::unique_ptr<State> state_;
};

}  // namespace vellora::x11
