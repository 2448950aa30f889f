#pragma once
// The contract between the program and whatever hosts its page: operations in
// (request/response), events out. Implementations: desktop (web view), browser
// (HTTP + WebSocket on loopback) and fake (tests).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw::shell {

// An operation's outcome: a JSON result (null when it has none) or an error whose text is
// what the page's promise rejects with.
using OpResult = Expected<Json>;
using OpHandler = std::function<OpResult(const Json& args)>;

// Where a call runs: slow operations (network round trips, health checks, requests to an
// AI) get workers of their own so quick ones never wait behind them.
enum class Lane { kFast, kSlow };

// Name → handler. Filled once before the shell runs; read-only (and thread-safe) afterwards.
class OperationTable {
 public:
  void Add(const std::string& name, OpHandler h);
  bool Has(const std::string& name) const;
  void SetLane(const std::string& name, Lane lane);
  Lane LaneOf(const std::string& name) const;
  // Unknown names and exceptions from handlers become errors, never crashes.
  OpResult Call(const std::string& name, const Json& args) const;
  OpResult Call(const std::string& name) const;  // with no arguments
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, OpHandler> ops_;
  std::map<std::string, Lane, std::less<>> lanes_;
};

// The shell as the program sees it. Every method may be called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers a named event with positional values to the page (lost when nobody listens).
  virtual void Emit(const std::string& name, const Json& args) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void Hide() = 0;
  virtual void Quit() = 0;
  // A native information dialog with one "OK" button (a no-op where there is none).
  virtual void ShowMessageDialog(const std::string& title, const std::string& message) = 0;
};

// The media type of an embedded page file, by its extension (no charset parameter).
const char* MimeType(std::string_view path);

// The bridge's wire format (same for every shell).
// Handles one call message {"id","method","args"} and returns the answer message.
Json HandleCallMessage(const OperationTable& ops, const Json& msg);
Json EventMessage(const std::string& name, const Json& args);

}  // namespace cw::shell
