#include "platform/x11/X11XSettings.h"

#include <climits>
#include <cstdint>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

std::map<std::string, int> parseXSettingsIntegers(const std::vector<unsigned char>& b) {
  std::map<std::string, int> out;
  if (b.size() < 12) return out;
  const bool msb = b[0] != 0;
  auto card32 = [&](std::size_t at) -> std::uint32_t {
    if (at + 4 > b.size()) return 0;
    return msb ? (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
                  b[at + 3])
               : (std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 |
                  b[at]);
  };
  auto card16 = [&](std::size_t at) -> std::uint32_t {
    if (at + 2 > b.size()) return 0;
    return msb ? (std::uint32_t{b[at]} << 8 | b[at + 1]) : (std::uint32_t{b[at + 1]} << 8 | b[at]);
  };
  auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const std::uint32_t settings = card32(8);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < settings && at + 8 <= b.size(); ++i) {
    const unsigned kind = b[at];
    const std::size_t nameLength = card16(at + 2);
    const std::size_t nameAt = at + 4;
    if (nameAt + nameLength > b.size()) return out;
    std::string name(reinterpret_cast<const char*>(&b[nameAt]), nameLength);
    const std::size_t valueAt = nameAt + pad4(nameLength) + 4;
    switch (kind) {
      case 0:  // integer
        if (valueAt + 4 > b.size()) return out;
        out.emplace(std::move(name), static_cast<std::int32_t>(card32(valueAt)));
        at = valueAt + 4;
        break;
      case 1:  // string
        at = valueAt + 4 + pad4(card32(valueAt));
        break;
      case 2:  // colour: four 16-bit channels
        at = valueAt + 8;
        break;
      default:
        return out;
    }
  }
  return out;
}

std::map<std::string, int> xsettingsIntegers(Display* d) {
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  Window owner = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
  if (owner == None) return {};
  // The manager may go between the two requests.
  XErrorTrap trap(d);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom property = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
  if (XGetWindowProperty(d, owner, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      !data)
    return {};
  std::vector<unsigned char> bytes(data, data + (format == 8 ? count : 0));
  XFree(data);
  return parseXSettingsIntegers(bytes);
}

}  // namespace vellora::x11
