// Latency of a quick call (GetVersion) through the browser bridge while four slow calls
// (like agent health checks) hold their workers: median and 99th percentile over many
// round trips on a real WebSocket on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/printer.h"
#include "shell/bind.h"
#include "shell/browser_shell.h"
#include "support/ws_client.h"

using namespace cw;

int main() {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  shell::OperationTable ops;
  shell::Bind(ops, "GetVersion", [] { return "0.5.1"; });
  // Each HealthCheck counts itself as running and then blocks until release is set, holding its
  // worker the whole time.
  shell::Bind(ops, "HealthCheck", [&] {
    std::unique_lock lk(mu);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  ops.SetLane("HealthCheck", shell::Lane::kSlow);

  PrintCapture printed;
  shell::BrowserShell::Options o;
  // The bridge URL below must carry this same token.
  o.token = "0123456789abcdef0123456789abcdef";
  shell::BrowserShell sh(o);
  std::thread runner([&] {
    sh.Run(
        ops, [] {}, [] {});
  });
  // The port is learned from the shell's printed start-up line. If that line never appears, the
  // program exits with 1.
  if (!printed.WaitFor("[BRIDGE] UI available at http://127.0.0.1:")) return 1;
  auto text = printed.Text();
  int port = std::stoi(text.substr(text.find("127.0.0.1:") + 10));

  testing::WsClient::Options co;
  co.port = port;
  co.target = "/bridge?token=" + o.token;
  // The slow connection carries the four blocking calls, and the fast connection carries the timed
  // calls.
  auto slow = testing::WsClient::Connect(co);
  auto fast = testing::WsClient::Connect(co);
  if (!slow || !fast) return 1;
  for (int i = 0; i < 4; ++i)
    (void)(*slow)->Send(Json{{"id", i}, {"method", "HealthCheck"}, {"args", Json::array()}}.dump());
  {
    std::unique_lock lk(mu);
    // Waits until all four HealthCheck bodies are running, so every timed call happens while they
    // are blocked.
    cv.wait(lk, [&] { return running == 4; });
  }

  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // Call ids start at 100, apart from the ids 0 to 3 used for the HealthCheck calls.
    auto r = (*fast)->Call(100 + i, "GetVersion");
    auto t1 = std::chrono::steady_clock::now();
    if (!r || (*r)["result"] != "0.5.1") return 1;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 2000 samples, the median is index 1000 and p99 is index 1980.
  std::fprintf(stderr, "GetVersion with 4 slow calls running: median %.1f us, p99 %.1f us, max %.1f us (%zu calls)\n",
               us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size());
  {
    // Releasing the blocked handlers before Quit lets them return, so the runner thread can be
    // joined.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  sh.Quit();
  runner.join();
  return 0;
}
