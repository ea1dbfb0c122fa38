// Models panels and views by recording what was shown. Main thread only.
#pragma once

#include "platform/Ui.h"

namespace vellora::sim {

class SimUi final : public Ui {};

}  // namespace vellora::sim
