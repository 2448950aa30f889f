#pragma once
// A small blocking WebSocket client for tests of the bridge.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace cw::testing {

class WsClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string target = "/bridge";
    std::string hostHeader;  // defaults to host:port
    std::string origin;      // none when empty
  };
  // Connects and upgrades; the error carries the refused handshake's status.
  static Expected<std::unique_ptr<WsClient>> Connect(const Options& o);
  ~WsClient();

  Error Send(const std::string& text);
  // Next text message, or an error (closed, or no message within the bound).
  Expected<std::string> Read(int timeout_ms = 5000);
  Expected<Json> ReadJSON(int timeout_ms = 5000);
  // Sends a call and reads messages until its answer, keeping events aside.
  Expected<Json> Call(int id, const std::string& method, const Json& args = Json::array());

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends a WebSocket upgrade request by hand and returns the HTTP status of the answer
// (101 when accepted).
Expected<int> UpgradeStatus(int port, const std::string& target, const std::string& hostHeader,
                            const std::string& origin);

// GET over plain HTTP; returns the status code and body.
Expected<std::pair<int, std::string>> HttpGet(int port, const std::string& target, const std::string& hostHeader = "");

}  // namespace cw::testing
