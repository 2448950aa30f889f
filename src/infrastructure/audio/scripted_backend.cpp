/*
 * Implements the scripted backend. Open takes the next step from the backend's script and wraps
 * that step's device in a session, and the session's Drain hands over the device's queued items in
 * push order. The session's constructor and destructor set the opened and released flags under the
 * device's mutex, and released_cv_ wakes WaitReleased.
 */
#include "infrastructure/audio/scripted_backend.h"

namespace cw::audio {

void ScriptedDevice::Push(std::vector<uint8_t> data, uint32_t frames) {
  std::lock_guard lk(mu_);
  items_.push_back(Item{std::move(data), frames, false, {}});
}

void ScriptedDevice::PushSilent(uint32_t frames) {
  std::lock_guard lk(mu_);
  items_.push_back(Item{{}, frames, true, {}});
}

void ScriptedDevice::Fail(Error err) {
  std::lock_guard lk(mu_);
  // A failure item carries no frames. Drain returns it instead of delivering a packet, and items
  // pushed after it stay queued.
  items_.push_back(Item{{}, 0, false, std::move(err)});
}

bool ScriptedDevice::Opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

bool ScriptedDevice::Released() const {
  std::lock_guard lk(mu_);
  return released_;
}

bool ScriptedDevice::WaitReleased(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return released_cv_.wait_for(lk, bound, [&] { return released_; });
}

class ScriptedSession : public CaptureSession {
 public:
  explicit ScriptedSession(std::shared_ptr<ScriptedDevice> d) : device_(std::move(d)) {
    std::lock_guard lk(device_->mu_);
    device_->opened_ = true;
  }
  ~ScriptedSession() override {
    {
      std::lock_guard lk(device_->mu_);
      device_->released_ = true;
    }
    // Notifies after the lock is released, so the woken waiter can take the mutex at once.
    device_->released_cv_.notify_all();
  }
  MixFormat Format() const override { return device_->Format(); }

  // Takes one item at a time under the lock and calls fn without it, so fn may push to the same
  // device. An empty queue ends the drain with no error.
  Error Drain(const std::function<void(const Packet&)>& fn) override {
    for (;;) {
      ScriptedDevice::Item item;
      {
        std::lock_guard lk(device_->mu_);
        if (device_->items_.empty()) return {};
        item = std::move(device_->items_.front());
        device_->items_.pop_front();
      }
      if (item.failure) return item.failure;
      fn(Packet{item.data, item.frames, item.silent});
    }
  }

 private:
  std::shared_ptr<ScriptedDevice> device_;
};

void ScriptedBackend::QueueOpenFailure(Error err) {
  std::lock_guard lk(mu_);
  script_.push_back(Step{std::move(err), nullptr});
}

std::shared_ptr<ScriptedDevice> ScriptedBackend::QueueDevice(MixFormat format) {
  auto d = std::make_shared<ScriptedDevice>(format);
  std::lock_guard lk(mu_);
  script_.push_back(Step{{}, d});
  return d;
}

int ScriptedBackend::Opens(DataFlow flow) const {
  std::lock_guard lk(mu_);
  return flow == DataFlow::kRender ? opens_render_ : opens_capture_;
}

bool ScriptedBackend::WaitForOpens(int n, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return opens_render_ + opens_capture_ >= n; });
}

Expected<std::unique_ptr<CaptureSession>> ScriptedBackend::Open(const ContextPtr& ctx, DataFlow flow, bool loopback) {
  Step step;
  {
    std::lock_guard lk(mu_);
    (flow == DataFlow::kRender ? opens_render_ : opens_capture_)++;
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
  }
  cv_.notify_all();
  if (step.failure) return Fail(step.failure);
  // With the script used up, step keeps its defaults, with no failure and no device, and Open
  // fails as on a machine without that device.
  if (!step.device) {
    return Fail(NewError(flow == DataFlow::kRender ? "no default render device" : "no default capture device"));
  }
  return std::unique_ptr<CaptureSession>(std::make_unique<ScriptedSession>(step.device));
}

}  // namespace cw::audio
