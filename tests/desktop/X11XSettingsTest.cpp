// The XSETTINGS wire form as a settings daemon writes it, in both byte
// orders, read by the one parser the events and the screens share: the
// integers by name, strings and colours stepped over, and a damaged tail
// costing only what lies in it. Needs no desktop.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/x11/X11XSettings.h"

namespace vellora {
namespace {

// Builds the property's bytes the way the XSETTINGS manager lays them out.
class Wire {
 public:
  explicit Wire(bool msb) : msb_(msb) {
    bytes_ = {static_cast<unsigned char>(msb ? 1 : 0), 0, 0, 0};
    card32(7);  // serial
    card32(0);  // count, filled in by done()
  }
  Wire& integer(const std::string& name, std::int32_t value) {
    head(0, name);
    card32(static_cast<std::uint32_t>(value));
    return *this;
  }
  Wire& text(const std::string& name, const std::string& value) {
    head(1, name);
    card32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    pad();
    return *this;
  }
  Wire& colour(const std::string& name) {
    head(2, name);
    for (int i = 0; i < 4; ++i) card16(0x1234);
    return *this;
  }
  std::vector<unsigned char> done() {
    std::vector<unsigned char> out = bytes_;
    std::uint32_t n = count_;
    for (int i = 0; i < 4; ++i)
      out[8 + static_cast<std::size_t>(msb_ ? 3 - i : i)] = static_cast<unsigned char>(n >> (8 * i));
    return out;
  }

 private:
  void head(unsigned char type, const std::string& name) {
    ++count_;
    bytes_.push_back(type);
    bytes_.push_back(0);
    card16(static_cast<std::uint16_t>(name.size()));
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    pad();
    card32(1);  // last-change serial
  }
  void pad() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  void card16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * (msb_ ? 1 - i : i))));
  }
  void card32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * (msb_ ? 3 - i : i))));
  }

  bool msb_;
  std::uint32_t count_ = 0;
  std::vector<unsigned char> bytes_;
};

TEST(X11XSettingsTest, IntegersAreReadByNameInEitherByteOrderPastStringsAndColours) {
  for (bool msb : {false, true}) {
    SCOPED_TRACE(msb ? "most significant byte first" : "least significant byte first");
    auto bytes = Wire(msb)
                     .text("Net/ThemeName", "Adwaita-dark")
                     .integer("Net/DoubleClickTime", 250)
                     .colour("Gtk/Colour")
                     .integer("Gtk/EnableAnimations", 0)
                     .integer("Gdk/WindowScalingFactor", 2)
                     .integer("Xft/DPI", -1)
                     .done();
    std::map<std::string, int> expected{
        {"Net/DoubleClickTime", 250}, {"Gtk/EnableAnimations", 0}, {"Gdk/WindowScalingFactor", 2}, {"Xft/DPI", -1}};
    EXPECT_EQ(x11::parseXSettingsIntegers(bytes), expected);
  }
}

TEST(X11XSettingsTest, ADamagedTailCostsOnlyTheSettingsInIt) {
  const auto whole = Wire(false).integer("Net/DoubleClickTime", 250).integer("Net/DoubleClickDistance", 8).done();
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::map<std::string, int> expected;
  };
  std::vector<unsigned char> unknownType = whole;
  unknownType[12 + 4 + 20 + 4 + 4] = 7;  // the second setting's type
  const Case cases[] = {
      {"empty", {}, {}},
      {"header only", std::vector<unsigned char>(whole.begin(), whole.begin() + 12), {}},
      {"cut inside the second value",
       std::vector<unsigned char>(whole.begin(), whole.end() - 2),
       {{"Net/DoubleClickTime", 250}}},
      {"an unknown type second", unknownType, {{"Net/DoubleClickTime", 250}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(x11::parseXSettingsIntegers(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace vellora
