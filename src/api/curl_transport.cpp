// The libcurl transport of the backend client. Bodies are small JSON documents, so a response is
// read whole; a body past kMaxBody ends the transfer as a failure rather than filling memory.
#include <curl/curl.h>

#include <mutex>

#include "api/client.h"
#include "base/gofmt.h"

namespace cw::api {

namespace {

// 32 << 20 bytes is 32 MiB.
constexpr size_t kMaxBody = 32u << 20;

void GlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first requests run the global libcurl init only once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared with the context's cancellation hook, which may run on another thread while the
// transfer is being torn down. mu guards multi.
struct WakeTarget {
  std::mutex mu;
  // Non-null only while a transfer is registered; the hook wakes it only while it is set.
  CURLM* multi = nullptr;
};

class Transfer {
 public:
  Transfer(ContextPtr ctx, std::chrono::milliseconds timeout) : ctx_(std::move(ctx)), timeout_(timeout) {}
  ~Transfer() {
    // Teardown order matters: the hook is removed first. Then multi is cleared under the lock, so
    // a hook already running either wakes a live handle or sees null. The easy handle leaves the
    // multi handle before both are cleaned up.
    if (hook_) ctx_->RemoveOnDone(hook_);
    {
      std::lock_guard lk(wake_->mu);
      wake_->multi = nullptr;
    }
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Expected<HttpResponse> Run(const HttpRequest& req) {
    GlobalInit();
    // Other schemes are rejected before any handle is allocated.
    if (!req.url.starts_with("http://") && !req.url.starts_with("https://"))
      return Fail(NewError("unsupported URL " + GoQuote(req.url)));
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return Fail(NewError("out of memory"));
    curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
    // NOSIGNAL stops libcurl from using signals, which matters when transfers run on many threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (req.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // The size is set before the data, so the body is sent by length and NUL bytes go through.
      // POSTFIELDS does not copy, so req.body must live until Run returns.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method != "GET") {
      // Methods other than GET and POST use CUSTOMREQUEST, and a body is attached only when
      // non-empty; a GET never sends a body.
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!req.body.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req.body.data());
      }
    }
    for (const auto& [k, v] : req.headers) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    // An "Expect:" header with no value stops libcurl from adding "Expect: 100-continue" to
    // requests with a body.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
    // multi is set before the hook is registered, so a hook that fires at once finds it.
    wake_->multi = multi_;
    std::weak_ptr<WakeTarget> weak = wake_;
    hook_ = ctx_->OnDone([weak] {
      if (auto w = weak.lock()) {
        std::lock_guard lk(w->mu);
        if (w->multi) curl_multi_wakeup(w->multi);
      }
    });

    CURLcode result = CURLE_OK;
    for (bool finished = false; !finished;) {
      // The hook's wakeup cuts curl_multi_poll short, so a cancellation is seen here without
      // waiting out the 1000 ms.
      if (ctx_->Done()) return Fail(ctx_->Err());
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return Fail(NewError("transfer failed"));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        // There is only one easy handle, so there is at most one DONE message.
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (!finished) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    if (result != CURLE_OK) {
      // OnWrite returning 0 makes libcurl fail with a write error; too_big_ tells that case apart.
      if (too_big_) return Fail(NewError("response body too large"));
      // errbuf_ holds libcurl's detailed message when one was written; otherwise the generic text
      // for the code is used.
      return Fail(NewError(errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result))));
    }
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return HttpResponse{static_cast<int>(code), std::move(body_)};
  }

 private:
  static size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Transfer*>(ud);
    // For example, with 32 MiB minus 10 bytes already stored, a 16-byte chunk is refused.
    if (self->body_.size() + size * n > kMaxBody) {
      self->too_big_ = true;
      return 0;
    }
    self->body_.append(p, size * n);
    return size * n;
  }

  ContextPtr ctx_;
  std::chrono::milliseconds timeout_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<WakeTarget> wake_ = std::make_shared<WakeTarget>();
  uint64_t hook_ = 0;
  // Zeroed, so errbuf_[0] shows whether libcurl wrote a message.
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string body_;
  bool too_big_ = false;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  Expected<HttpResponse> RoundTrip(const ContextPtr& ctx, const HttpRequest& req) override {
    // Each call gets its own Transfer with its own handles, so concurrent RoundTrips share nothing
    // but the timeout.
    Transfer t(ctx, timeout_);
    return t.Run(req);
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

}  // namespace cw::api
