// Starts GTK once for the helper's own panels, on the main thread. The
// panels are placed and drawn in X root pixels, the unit every frame of the
// backend is in, so GTK's window scale is fixed at 1 whatever scale the
// desktop publishes for applications (XSETTINGS Gdk/WindowScalingFactor or
// GDK_SCALE); otherwise a scaled desktop would double every move and size.
#pragma once

namespace vellora::x11 {

// Whether GTK has a display; later calls only answer whether it did.
bool startGtk();

}  // namespace vellora::x11
