// Whether the desktop asks for reduced motion: animations then jump to their end. Read when a
// window or the panel is made, so that a change on the desktop shows at the next opening.
#pragma once

namespace duvela::platform {

class MotionPreference {
  public:
    virtual ~MotionPreference() = default;
    virtual bool reducesMotion() const = 0;
};

// A preference that stays as it was made: demo runs and tests.
class FixedMotionPreference final : public MotionPreference {
  public:
    explicit FixedMotionPreference(bool reduces) : reduces_(reduces) {}
    bool reducesMotion() const override { return reduces_; }

  private:
    bool reduces_;
};

}  // namespace duvela::platform
