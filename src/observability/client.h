#pragma once
// A small client of the error-reporting service's envelope protocol: events are serialised,
// queued and posted from one background thread, so reporting never blocks the caller.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "observability/event.h"

namespace cw::observability {

// "{scheme}://{public key}@{host}[:{port}]{path}/{project id}"
struct DSN {
  std::string scheme;
  std::string publicKey;
  std::string host;  // with the port when one is given
  std::string path;  // "" or "/prefix"
  std::string projectID;
  std::string raw;

  // "{scheme}://{host}{path}/api/{project}/envelope/"
  std::string EnvelopeURL() const;
  // The value of the X-Sentry-Auth header.
  std::string AuthHeader(std::string_view clientName) const;
};
Expected<DSN> ParseDSN(std::string_view dsn);

struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  double sampleRate = 1.0;
  bool attachStacktrace = true;
  size_t queueCapacity = 64;
  // Per request; the shut-down flush waits far less and abandons what is still in flight.
  std::chrono::milliseconds requestTimeout{5000};
};

// Renders one event as an envelope: header line, item header line, event payload.
std::string RenderEnvelope(const Event& e, const ClientOptions& opts, const DSN& dsn);

class Client {
 public:
  static Expected<std::unique_ptr<Client>> New(ClientOptions opts);
  ~Client();  // abandons what is still queued and stops the sender
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills in the scope, scrubs and queues the event; a full queue drops it. Returns the id.
  std::string Capture(Event e, const Scope& scope);
  std::string CaptureMessage(std::string_view message, const Scope& scope);
  std::string CaptureError(const Error& err, const Scope& scope);
  // A crash: the crash value with the stack of the crashed task.
  std::string CaptureCrash(std::string_view what, const std::string& stackText, const Scope& scope);

  // Waits until everything queued so far is sent, at most `bound`. False on time-out.
  bool Flush(std::chrono::milliseconds bound);

  const ClientOptions& options() const { return opts_; }
  uint64_t Dropped() const;

 private:
  Client(ClientOptions opts, DSN dsn);
  void SendLoop();

  ClientOptions opts_;
  DSN dsn_;
  struct Transport;
  std::unique_ptr<Transport> transport_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // rendered envelopes
  bool sending_ = false;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  std::thread sender_;
};

// The process-wide reporting client ("hub"); null while reporting is off.
std::shared_ptr<Client> CurrentHub();
void SetCurrentHub(std::shared_ptr<Client> c);

// A new random event id (32 hex digits).
std::string NewEventID();

}  // namespace cw::observability
