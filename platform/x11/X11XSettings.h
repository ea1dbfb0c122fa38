// The desktop's XSETTINGS: what the settings daemon of the screen publishes
// for toolkits (double-click time, animations, scale), read from the
// property of the _XSETTINGS_S<screen> selection's owner. One reader for the
// whole backend. Reads on the caller's connection from the thread that owns
// it; no settings daemon, an unreadable property or a malformed one gives
// no settings (what parsed before the fault is kept).
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <string>
#include <vector>

namespace vellora::x11 {

// The integer settings of the screen's settings manager, by name.
std::map<std::string, int> xsettingsIntegers(Display* d);

// The integer settings of the XSETTINGS wire form: a byte order, a serial,
// a count, then per setting its type, name and last-change serial before
// its value. Strings and colours are stepped over. Pure.
std::map<std::string, int> parseXSettingsIntegers(const std::vector<unsigned char>& bytes);

}  // namespace vellora::x11
