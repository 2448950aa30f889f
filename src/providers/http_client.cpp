/*
 * Performs HTTP requests through libcurl, one CurlTransfer per request. HttpDo calls Start to set
 * up an easy handle inside a private multi handle. AwaitHeaders then pumps that multi handle until
 * OnHeader sees the end of the final header block. The transfer is returned as the response's
 * BodyReader, and each ReadInto pumps again until OnWrite has buffered more body bytes. A context
 * hook reaches a blocked poll by waking the multi handle through the shared WakeTarget, and every
 * failure becomes a TransportError prefixed with the method and quoted URL.
 */
#include "providers/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>

#include "base/gofmt.h"
#include "providers/errors.h"

namespace cw::providers {

namespace {

// libcurl's global setup runs once per process, on the first transfer, even when several threads
// start transfers at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps the first character as it is and lowercases the rest, so "POST" becomes "Post" for error
// prefixes; an empty method is returned unchanged.
std::string Capitalized(const std::string& m) {
  if (m.empty()) return m;
  std::string s = m.substr(0, 1);
  for (size_t i = 1; i < m.size(); ++i) s += static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return s;
}

// Shared with the context's cancellation hook, which may run on another thread while the
// transfer is being torn down. mu guards multi.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class CurlTransfer : public BodyReader {
 public:
  CurlTransfer(ContextPtr ctx, const HttpRequest& req) : ctx_(std::move(ctx)), req_(req) {}

  // The hook is removed and wake_->multi cleared under its lock before any handle is freed, so a
  // cancellation racing with destruction either wakes a live multi handle or sees null.
  ~CurlTransfer() override {
    ctx_->RemoveOnDone(hook_);
    {
      std::lock_guard lk(wake_->mu);
      wake_->multi = nullptr;
    }
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Error Start() {
    GlobalInit();
    if (!req_.url.starts_with("http://") && !req_.url.starts_with("https://"))
      return NewError("invalid request: unsupported URL " + req_.url);
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return NewError("invalid request: out of memory");
    curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (req_.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // The length is passed explicitly, so a body containing NUL bytes is sent whole instead of
      // being cut at the first one; curl reads the bytes from req_, which lives as long as the
      // transfer.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body.data());
    } else if (req_.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    for (const auto& [k, v] : req_.headers) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    // Large bodies would otherwise wait for a "100 Continue" the services never need.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
    wake_->multi = multi_;
    std::weak_ptr<WakeTarget> weak = wake_;
    // The hook holds only a weak reference, so it does nothing once the transfer is gone;
    // otherwise it wakes curl_multi_poll so Pump re-checks Done at once instead of after up to a
    // second.
    hook_ = ctx_->OnDone([weak] {
      if (auto w = weak.lock()) {
        std::lock_guard lk(w->mu);
        if (w->multi) curl_multi_wakeup(w->multi);
      }
    });
    return {};
  }

  // Drives the transfer until the headers are complete or it ends.
  Expected<int> AwaitHeaders() {
    if (Error e = Pump([this] { return headers_done_; })) return Fail(e);
    // Ending without a final header block means either a curl failure, mapped by TransferError, or
    // a transfer that finished cleanly without any response.
    if (!headers_done_) {
      if (result_ != CURLE_OK) return Fail(TransferError());
      return Fail(NewTransportError(TransportKind::kNetwork, Prefix() + "no response"));
    }
    return status_;
  }

  Expected<bool> ReadInto(std::string& buf) override {
    for (;;) {
      // Buffered data, possibly from several write callbacks, is handed out before the end is
      // checked, so the last piece before completion is never lost.
      if (!pending_.empty()) {
        buf.append(pending_);
        pending_.clear();
        return true;
      }
      if (finished_) {
        if (result_ == CURLE_OK) return false;
        return Fail(TransferError());
      }
      if (Error e = Pump([this] { return !pending_.empty(); })) return Fail(e);
    }
  }

 private:
  std::string Prefix() const { return Sprintf("%s %q: ", Capitalized(req_.method), req_.url); }

  Error Cancelled() {
    Error cause = ctx_->Err();
    return NewTransportError(TransportKind::kNetwork, Prefix() + cause.Text(), cause);
  }

  Error TransferError() {
    std::string msg = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT:
        return NewTransportError(TransportKind::kTimeout,
                                 Prefix() + msg + " (Client.Timeout exceeded while awaiting response)");
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return NewTransportError(TransportKind::kDNS, Prefix() + msg);
      case CURLE_COULDNT_CONNECT: {
        // For connect failures the OS errno picks the kind: a refused connection stays kNetwork,
        // and a connect that timed out becomes kConnTimeout.
        long os_errno = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ECONNREFUSED)
          return NewTransportError(TransportKind::kNetwork, Prefix() + msg + ": connect: connection refused");
        if (os_errno == ETIMEDOUT)
          return NewTransportError(TransportKind::kConnTimeout, Prefix() + msg + ": i/o timeout");
        return NewTransportError(TransportKind::kNetwork, Prefix() + msg);
      }
      case CURLE_OUT_OF_MEMORY:
      case CURLE_FAILED_INIT:
        return NewTransportError(TransportKind::kOther, Prefix() + msg);
      default:
        return NewTransportError(TransportKind::kNetwork, Prefix() + msg);
    }
  }

  template <class Pred>
  Error Pump(Pred ready) {
    // Each round checks cancellation, lets curl do its pending work, collects any finished
    // message, and only then polls for up to one second. The loop stops as soon as ready() holds
    // or the transfer has finished.
    while (!ready() && !finished_) {
      if (ctx_->Done()) return Cancelled();
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        finished_ = true;
        result_ = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || finished_) break;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return {};
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* self) {
    static_cast<CurlTransfer*>(self)->pending_.append(p, size * n);
    return size * n;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<CurlTransfer*>(ud);
    std::string_view line(p, size * n);
    // A blank line ends a header block. Interim 1xx blocks end the same way, so only a code of 200
    // or more marks the final headers and sets the status.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = static_cast<int>(code);
        self->headers_done_ = true;
      }
    }
    return size * n;
  }

  ContextPtr ctx_;
  HttpRequest req_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<WakeTarget> wake_ = std::make_shared<WakeTarget>();
  uint64_t hook_ = 0;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string pending_;
  bool headers_done_ = false, finished_ = false;
  int status_ = 0;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

// The transfer is heap-allocated because curl's callbacks hold its address. It moves intact into
// the response as the body reader; on a failure before the headers, the unique_ptr destroys it and
// closes the connection.
Expected<HttpResponse> HttpDo(const ContextPtr& ctx, const HttpRequest& req) {
  auto t = std::make_unique<CurlTransfer>(ctx, req);
  if (Error e = t->Start()) return Fail(e);
  auto status = t->AwaitHeaders();
  if (!status) return Fail(status.error());
  return HttpResponse{*status, std::move(t)};
}

}  // namespace cw::providers
