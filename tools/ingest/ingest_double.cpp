/*
 * Parses envelope POSTs handed over by an SseStubServer and records each event item with the
 * request path and its auth and content-type headers. It answers with the status the test sets.
 * The server is built in the constructor's initializer with a handler that runs Handle on the
 * connection's own thread. Handle therefore shares events_, bodies_, status_ and echo_ with the
 * test thread under mu_, and cv_ wakes WaitForEvents.
 */
#include "ingest_double.h"

#include <cstdio>

#include "base/json.h"
#include "base/json_parse.h"

namespace cw::testing {

IngestDouble::IngestDouble() : server_([this](const StubRequest& req, StubResponder& res) { Handle(req, res); }) {}

std::string IngestDouble::DSN() const {
  return "http://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + kProject;
}

void IngestDouble::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

void IngestDouble::SetEcho(bool on) {
  std::lock_guard lk(mu_);
  echo_ = on;
}

std::vector<IngestedEvent> IngestDouble::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<std::string> IngestDouble::Bodies() {
  std::lock_guard lk(mu_);
  return bodies_;
}

bool IngestDouble::WaitForEvents(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return events_.size() >= n; });
}

void IngestDouble::Handle(const StubRequest& req, StubResponder& res) {
  std::vector<IngestedEvent> parsed;
  // Envelope: header line, then per item a header line and a payload of "length" bytes.
  const std::string& b = req.body;
  size_t pos = b.find('\n');
  // Anything other than a POST with at least one newline gets a 400 below, but its body is still
  // kept in bodies_.
  bool ok = req.method == "POST" && pos != std::string::npos;
  Json header;
  if (ok) {
    auto h = ParseJson(std::string_view(b).substr(0, pos));
    ok = h.has_value();
    if (ok) header = *h;
    ++pos;
  }
  while (ok && pos < b.size()) {
    size_t nl = b.find('\n', pos);
    if (nl == std::string::npos) break;
    auto ih = ParseJson(std::string_view(b).substr(pos, nl - pos));
    if (!ih || !ih->is_object()) {
      ok = false;
      break;
    }
    pos = nl + 1;
    size_t len;
    // An item header with an unsigned "length" gives the payload size in bytes. Without one, the
    // payload runs to the next newline or to the end of the body. For example,
    // {"type":"event","length":2} followed by {} reads two bytes.
    if (ih->contains("length") && (*ih)["length"].is_number_unsigned()) {
      len = (*ih)["length"].get<size_t>();
    } else {
      size_t end = b.find('\n', pos);
      len = (end == std::string::npos ? b.size() : end) - pos;
    }
    // A length that runs past the body's end marks the whole envelope malformed, so nothing from
    // it is recorded.
    if (pos + len > b.size()) {
      ok = false;
      break;
    }
    auto payload = ParseJson(std::string_view(b).substr(pos, len));
    pos += len;
    if (pos < b.size() && b[pos] == '\n') ++pos;
    if (!payload) {
      ok = false;
      break;
    }
    // Items of any other type are parsed and checked, then skipped.
    if (ih->value("type", "") != "event") continue;
    IngestedEvent ev;
    ev.path = req.path;
    if (auto it = req.headers.find("x-sentry-auth"); it != req.headers.end()) ev.auth = it->second;
    if (auto it = req.headers.find("content-type"); it != req.headers.end()) ev.contentType = it->second;
    ev.envelopeHeader = header;
    ev.itemHeader = *ih;
    ev.event = *payload;
    parsed.push_back(std::move(ev));
  }
  // The reply id comes from the envelope header's event_id, not from the item.
  std::string firstID = parsed.empty() ? "" : parsed[0].envelopeHeader.value("event_id", "");
  int status;
  {
    std::lock_guard lk(mu_);
    bodies_.push_back(b);
    // A malformed envelope always gets 400; otherwise the test's status is used. Events are kept
    // only when that status is below 300, so a rejected upload leaves events_ unchanged.
    status = ok ? status_ : 400;
    if (ok && status < 300) {
      for (auto& e : parsed) {
        if (echo_) {
          const Json& ev = e.event;
          std::string value;
          // The echo line takes the first exception's value, or else the message's formatted text,
          // plus the component tag.
          if (ev.contains("exception")) value = ev["exception"]["values"][0].value("value", "");
          else if (ev.contains("message")) value = ev["message"].value("formatted", "");
          std::string component = ev.contains("tags") ? ev["tags"].value("component", "") : "";
          std::fprintf(stderr, "ingest event: level=%s component=%s value=%s\n", ev.value("level", "").c_str(),
                       component.c_str(), value.c_str());
        }
        events_.push_back(std::move(e));
      }
    }
  }
  // Notified after the lock is released; WaitForEvents rechecks its count under mu_.
  cv_.notify_all();
  res.Status(status);
  res.Header("Content-Type", "application/json");
  // The body is {"id":"<event_id>"} for an accepted envelope whose header has an event_id, and {}
  // otherwise.
  res.Write(status < 300 && !firstID.empty() ? "{\"id\":\"" + firstID + "\"}" : "{}");
  res.End();
}

}  // namespace cw::testing
