// An element's frame as every reader of the accessibility tree takes it:
// the tree's lines and the input checks must agree on where an element is.
// Reads through the Accessibility interface only, on the caller's thread.
#pragma once

#include <optional>

#include "platform/Accessibility.h"
#include "platform/Geometry.h"

namespace vellora {

// The frame a position and a size read make, or none when either is
// missing or not a finite number.
std::optional<Rect> frameFrom(const AxRead& position, const AxRead& size);

// An element's frame in global points, or none when its position or size
// cannot be read (or is not a finite number).
std::optional<Rect> axFrame(Accessibility& accessibility, const Element& element);

}  // namespace vellora
