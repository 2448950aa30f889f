#pragma once
// Gaze correction does not exist on this platform; the placeholder keeps the operations'
// names and answers that it is unavailable.
namespace cw::eyecontact {

class Manager {
 public:
  bool IsAvailable() const { return false; }
};

}  // namespace cw::eyecontact
