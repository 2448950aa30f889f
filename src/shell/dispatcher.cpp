#include "shell/dispatcher.h"

#include <pthread.h>

#include "base/json_parse.h"

namespace cw::shell {

namespace {

Json ErrorAnswer(const Json& id, const std::string& text) {
  Json out = Json::object();
  out["id"] = id;
  out["error"] = text;
  return out;
}

// The id of a message that will not run, so the page can settle its promise. A message
// that does not parse gets a null id.
Json IdOf(std::string_view text) {
  auto msg = ParseJson(text);
  if (!msg || !msg->is_object()) return Json();
  auto it = msg->find("id");
  return it == msg->end() ? Json() : *it;
}

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Keeps the start-up timer's callback from reaching a dispatcher that is gone.
struct StartTimerGuard {
  std::mutex mu;
  CallDispatcher* d = nullptr;
};

CallDispatcher::CallDispatcher(const OperationTable& ops, Options opts)
    : ops_(ops), opts_(opts), clock_(opts.clock ? *opts.clock : SystemClock()) {
  guard_ = std::make_shared<StartTimerGuard>();
  guard_->d = this;
  for (int i = 0; i < std::max(1, opts_.fastWorkers); ++i) threads_.emplace_back([this] { FastLoop(); });
  for (int i = 0; i < std::max(1, opts_.slowWorkers); ++i) threads_.emplace_back([this] { SlowLoop(); });
}

CallDispatcher::~CallDispatcher() {
  {
    std::lock_guard lk(guard_->mu);
    guard_->d = nullptr;
  }
  Join();
}

void CallDispatcher::Submit(std::string text, Reply reply) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  if (fast_.size() >= opts_.maxQueued || bytes_ + text.size() > opts_.maxQueuedBytes) {
    lk.unlock();
    reply(ErrorAnswer(IdOf(text), kBusyMessage));
    return;
  }
  Item it;
  it.bytes = text.size();
  it.text = std::move(text);
  it.arrived = clock_.Now();
  it.reply = std::move(reply);
  bytes_ += it.bytes;
  fast_.push_back(std::move(it));
  if (open_) fastCv_.notify_one();
  else ArmStartTimerLocked();
}

void CallDispatcher::Open() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    timer = std::move(startTimer_);
  }
  fastCv_.notify_all();
  if (timer) timer->Stop();
}

void CallDispatcher::Close() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    fast_.clear();
    slow_.clear();
    bytes_ = 0;
    timer = std::move(startTimer_);
  }
  fastCv_.notify_all();
  slowCv_.notify_all();
  if (timer) timer->Stop();
}

void CallDispatcher::Join() {
  Close();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

size_t CallDispatcher::Queued() {
  std::lock_guard lk(mu_);
  return fast_.size() + slow_.size();
}

void CallDispatcher::ArmStartTimerLocked() {
  if (startTimer_ || fast_.empty()) return;
  Duration left = fast_.front().arrived + opts_.startWait - clock_.Now();
  if (left < Duration::zero()) left = Duration::zero();
  startTimer_ = clock_.AfterFunc(left, [g = guard_] {
    std::lock_guard lk(g->mu);
    if (g->d) g->d->ExpireHeld();
  });
}

// Calls that waited for start-up longer than allowed are answered "not ready".
void CallDispatcher::ExpireHeld() {
  std::vector<Item> expired;
  std::unique_ptr<Timer> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(startTimer_);
    if (open_ || closed_) return;
    SysTime now = clock_.Now();
    while (!fast_.empty() && fast_.front().arrived + opts_.startWait <= now) {
      bytes_ -= fast_.front().bytes;
      expired.push_back(std::move(fast_.front()));
      fast_.pop_front();
    }
    ArmStartTimerLocked();
  }
  for (auto& it : expired) it.reply(ErrorAnswer(IdOf(it.text), kNotReadyMessage));
}

void CallDispatcher::FastLoop() {
  NameThread("bridge-call");
  for (;;) {
    Item it;
    {
      std::unique_lock lk(mu_);
      fastCv_.wait(lk, [&] { return closed_ || (open_ && !fast_.empty()); });
      if (closed_) return;
      it = std::move(fast_.front());
      fast_.pop_front();
      bytes_ -= it.bytes;
    }
    auto parsed = ParseJson(it.text);
    std::string().swap(it.text);
    if (!parsed || !parsed->is_object()) {
      it.reply(ErrorAnswer(Json(), kInvalidCallMessage));
      continue;
    }
    it.msg = std::move(*parsed);
    auto m = it.msg.find("method");
    if (m != it.msg.end() && m->is_string() && ops_.LaneOf(m->get_ref<const std::string&>()) == Lane::kSlow) {
      std::unique_lock lk(mu_);
      if (closed_) return;
      if (slow_.size() < opts_.maxSlowQueued) {
        bytes_ += it.bytes;
        slow_.push_back(std::move(it));
        slowCv_.notify_one();
        continue;
      }
      lk.unlock();
      Json id = it.msg.contains("id") ? it.msg["id"] : Json();
      it.reply(ErrorAnswer(id, kBusyMessage));
      continue;
    }
    Run(it);
  }
}

void CallDispatcher::SlowLoop() {
  NameThread("bridge-slow");
  for (;;) {
    Item it;
    {
      std::unique_lock lk(mu_);
      slowCv_.wait(lk, [&] { return closed_ || !slow_.empty(); });
      if (closed_) return;
      it = std::move(slow_.front());
      slow_.pop_front();
      bytes_ -= it.bytes;
    }
    Run(it);
  }
}

void CallDispatcher::Run(Item& it) {
  Json answer = HandleCallMessage(ops_, it.msg);
  it.msg = Json();
  it.reply(std::move(answer));
}

}  // namespace cw::shell
