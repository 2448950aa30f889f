#pragma once
// The application's sign-in and backend components (built in start-up, see auth_bindings.cpp),
// shared with the other account areas (managed sessions, context, upload), which take the client
// and the manager from here and add their reactions to sign-in changes.
//
// Built once in start-up before the page can call anything; the hook lists are filled during
// start-up and only read afterwards.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "auth/device_flow.h"
#include "auth/manager.h"

namespace cw {

class App;

// Turns sign-in changes into log records, events and the hooks below.
class AuthEventBridge : public auth::AuthEventListener {
 public:
  explicit AuthEventBridge(App& app) : app_(app) {}
  void OnAuthLost(const std::string& reason) override;
  void OnAuthRestored() override;
  void OnTokenRefreshed() override;

 private:
  App& app_;
};

struct AuthParts {
  std::unique_ptr<api::Client> client;
  std::unique_ptr<auth::Manager> manager;
  std::unique_ptr<auth::DeviceFlow> flow;
  std::unique_ptr<AuthEventBridge> bridge;
  // Run after a sign-in is restored (upload retry and its scheduler) and after logout (the
  // context cache held in memory).
  std::vector<std::function<void()>> onRestored;
  std::vector<std::function<void()>> onLogout;

  ~AuthParts() {
    // The refresher calls the bridge: stop it before either goes.
    if (manager) {
      manager->StopRefreshSchedule();
      manager->SetListener(nullptr);
    }
  }
};

}  // namespace cw
