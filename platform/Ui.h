// Panels the helper shows (overlay, pill, guide card) and the views drawn in
// them. Main thread only. The backend owns every panel it makes.
#pragma once

namespace vellora {

class Ui {
 public:
  virtual ~Ui() = default;
};

}  // namespace vellora
