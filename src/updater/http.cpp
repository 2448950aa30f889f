/*
 * Runs each HTTP GET as a libcurl easy handle driven by a private multi handle on the caller's
 * thread, so a transfer advances only while the caller waits for headers or reads. HttpGet starts
 * the transfer and pumps until the final response's headers arrive. It then hands the Transfer
 * itself out as the body. Read serves bytes buffered by the write callback and pumps again when
 * they run out. A context hook wakes curl_multi_poll through the shared WakeTarget, so
 * cancellation does not wait out the 1 s poll.
 */
#include "updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"

namespace cw::updater {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it once per process before any handle
  // is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared with the context's cancellation hook, which may run on another thread while the
// transfer is torn down. mu guards multi.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class Transfer : public HttpBody {
 public:
  Transfer(ContextPtr ctx, std::string url, std::chrono::milliseconds timeout)
      : ctx_(std::move(ctx)), url_(std::move(url)), timeout_(timeout) {}

  // The hook is removed first, then multi is cleared under the mutex. A hook already running
  // therefore either finishes its wakeup before the handles are freed or sees nullptr.
  ~Transfer() override {
    if (hook_) ctx_->RemoveOnDone(hook_);
    {
      std::lock_guard lk(wake_->mu);
      wake_->multi = nullptr;
    }
    // The easy handle leaves the multi handle before either is cleaned up.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Error Start() {
    GlobalInit();
    // Only http and https URLs are started; anything else fails before any handle exists.
    if (!url_.starts_with("http://") && !url_.starts_with("https://"))
      return NewError(Prefix() + "unsupported protocol scheme");
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return NewError(Prefix() + "out of memory");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals, which matters on threads other than the main one.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed at most 10 times and only to http or https targets.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    if (timeout_.count() > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    headers_ = curl_slist_append(headers_, (std::string("User-Agent: ") + kUserAgent).c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
    // Set without the mutex because the hook that reads it is registered only afterwards.
    wake_->multi = multi_;
    // The hook holds only a weak pointer, so a hook firing after the Transfer is destroyed does
    // nothing.
    std::weak_ptr<WakeTarget> weak = wake_;
    hook_ = ctx_->OnDone([weak] {
      if (auto w = weak.lock()) {
        std::lock_guard lk(w->mu);
        if (w->multi) curl_multi_wakeup(w->multi);
      }
    });
    return {};
  }

  Expected<HttpResponse> AwaitHeaders() {
    // Pumps until OnHeader marks the final response. If the transfer ends first, for example on a
    // connection failure, the stored curl result becomes the error.
    if (Error e = Pump([this] { return headers_done_; })) return Fail(e);
    if (!headers_done_) return Fail(TransferError());
    curl_off_t len = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    HttpResponse r;
    r.status = status_;
    // libcurl reports -1 when the length is unknown, and -1 is passed on unchanged.
    r.contentLength = len >= 0 ? static_cast<int64_t>(len) : -1;
    return r;
  }

  Expected<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      // Buffered bytes are served first. Once they are drained, the buffer is cleared and pos_
      // reset so it does not grow across reads.
      if (pos_ < pending_.size()) {
        size_t k = std::min(n, pending_.size() - pos_);
        std::memcpy(buf, pending_.data() + pos_, k);
        pos_ += k;
        if (pos_ == pending_.size()) {
          pending_.clear();
          pos_ = 0;
        }
        return k;
      }
      if (finished_) {
        // At the end of the body this returns 0 after a successful finish and the transfer error
        // otherwise, and does so again on every later call.
        if (result_ == CURLE_OK) return size_t{0};
        return Fail(TransferError());
      }
      // Pumps until at least one new byte arrives or the transfer ends, then loops to serve it.
      if (Error e = Pump([this] { return pos_ < pending_.size(); })) return Fail(e);
    }
  }

 private:
  std::string Prefix() const { return Sprintf("Get %q: ", url_); }

  Error TransferError() {
    // CURLE_OK without final headers means the transfer ended without a final response.
    if (result_ == CURLE_OK) return NewError(Prefix() + "no response");
    // libcurl's detailed error buffer is preferred over the generic text for the code.
    std::string msg = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    return NewError(Prefix() + msg);
  }

  template <class Pred>
  Error Pump(Pred ready) {
    while (!ready() && !finished_) {
      // On cancellation the context's error is wrapped with the prefix minus its trailing ": ".
      if (ctx_->Done()) return WrapError(Prefix().substr(0, Prefix().size() - 2), ctx_->Err());
      int running = 0;
      // A failure of the multi handle ends the transfer with CURLE_FAILED_INIT as its result.
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        finished_ = true;
        result_ = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      // Drains every queued message; CURLMSG_DONE carries the easy handle's final result.
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || finished_) break;
      // Waits up to 1000 ms for socket activity or a wakeup from the context hook, then loops to
      // recheck cancellation.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return {};
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* self) {
    // Appends everything curl delivers. Returning the full size tells curl the data was taken; a
    // shorter return would abort the transfer.
    static_cast<Transfer*>(self)->pending_.append(p, size * n);
    return size * n;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    // A blank line ends one header block; with redirects followed, one block arrives per response.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      // Interim answers and redirects that curl follows are not the final response.
      bool redirect = code >= 300 && code < 400 && code != 304;
      // For example, 100 Continue is below 200 and a followed 302 is a redirect, so neither is
      // taken as final; 304 is treated as final.
      if (code >= 200 && !redirect) {
        self->status_ = static_cast<int>(code);
        self->headers_done_ = true;
      }
    }
    return size * n;
  }

  ContextPtr ctx_;
  std::string url_;
  std::chrono::milliseconds timeout_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<WakeTarget> wake_ = std::make_shared<WakeTarget>();
  uint64_t hook_ = 0;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string pending_;
  size_t pos_ = 0;
  bool headers_done_ = false, finished_ = false;
  int status_ = 0;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Expected<HttpResponse> HttpGet(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  auto t = std::make_unique<Transfer>(ctx, url, timeout);
  if (Error e = t->Start()) return Fail(e);
  auto r = t->AwaitHeaders();
  if (!r) return Fail(r.error());
  // The Transfer becomes the body, so its handles live until the caller drops the response.
  r->body = std::move(t);
  return r;
}

Expected<std::string> FetchAll(const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  auto r = HttpGet(ctx, url, timeout);
  if (!r) return Fail(r.error());
  // A non-200 status fails before any body is read, and the connection closes when r goes out of
  // scope.
  if (r->status != 200) return Fail(Errorf("HTTP %d", r->status));
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = r->body->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

}  // namespace cw::updater
