#pragma once
// Signs a test user in through the backend double the way the page does (device code, approval
// in the "browser", token collection), leaving "auth.json" in $HOME/.cuewise, so an App started
// afterwards is signed in and passes the sign-in check before an interview.
// Link cw_auth and cw_backend_double.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "api/client.h"
#include "auth/device_flow.h"
#include "auth/manager.h"
#include "backend_double.h"
#include "base/fileutil.h"

namespace cw::testing {

// Returns the email of the signed-in user; fails the test when the sign-in does not complete.
inline std::string SignInThroughDouble(backend::BackendDouble& dbl) {
  auto home = HomeDir();
  EXPECT_TRUE(home.has_value());
  if (!home) return {};
  api::Client client(dbl.URL(), std::chrono::seconds(5));
  auth::Manager mgr(*home / ".cuewise" / "auth.json");
  client.SetTokenProvider(&mgr);
  auth::DeviceFlow flow(client, mgr, dbl.URL() + "/device", [](const std::string&) { return Error(); });
  auto started = flow.Start();
  EXPECT_TRUE(started.has_value()) << started.error().Text();
  dbl.ApproveDevice();
  auto tokens = flow.Check();
  EXPECT_TRUE(tokens.has_value()) << (tokens ? "" : tokens.error().Text());
  auto user = mgr.GetUser();
  return user ? user->Email : std::string();
}

}  // namespace cw::testing
