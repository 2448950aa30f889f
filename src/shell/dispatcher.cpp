#include "shell/dispatcher.h"

#include "base/json.h"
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

}  // namespace

CallDispatcher::CallDispatcher(const OperationTable& ops, Options opts)
    : ops_(ops),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      pool_(opts.pool ? *opts.pool : SharedPool()) {}

CallDispatcher::~CallDispatcher() {
  guard_->Reset();  // the start-up timer's callback no longer reaches this dispatcher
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
  if (open_) SpawnLocked();
  else ArmStartTimerLocked();
}

void CallDispatcher::Open() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    timer = std::move(startTimer_);
    SpawnLocked();
  }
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
  if (timer) timer->Stop();
}

namespace {
// The dispatcher whose drain task runs on this thread, so that a call which closes its own
// shell does not wait for itself.
thread_local const CallDispatcher* tl_draining = nullptr;
}  // namespace

void CallDispatcher::Join() {
  Close();
  std::unique_lock lk(mu_);
  const int self = tl_draining == this ? 1 : 0;
  idleCv_.wait(lk, [&] { return fastRunning_ + slowRunning_ <= self; });
}

size_t CallDispatcher::Queued() {
  std::lock_guard lk(mu_);
  return fast_.size() + slow_.size();
}

// Starts as many drain tasks as there are calls nobody is about to take, within each lane's
// limit. mu_ held.
void CallDispatcher::SpawnLocked() {
  if (closed_) return;
  auto spawn = [&](std::deque<Item>& q, int& running, int& looking, int limit, void (CallDispatcher::*drain)()) {
    while (running < std::max(1, limit) && static_cast<int>(q.size()) > looking) {
      ++running;
      ++looking;
      if (!pool_.Submit([this, drain] {
            tl_draining = this;
            (this->*drain)();
            tl_draining = nullptr;
          })) {
        --running;
        --looking;
        return;
      }
    }
  };
  if (open_) spawn(fast_, fastRunning_, fastLooking_, opts_.fastWorkers, &CallDispatcher::FastDrain);
  spawn(slow_, slowRunning_, slowLooking_, opts_.slowWorkers, &CallDispatcher::SlowDrain);
}

// Takes the lane's next call, or ends the drain task when there is none. mu_ held.
bool CallDispatcher::TakeLocked(std::deque<Item>& q, int& running, int& looking, Item& out) {
  if (closed_ || q.empty() || (&q == &fast_ && !open_)) {
    --looking;
    --running;
    idleCv_.notify_all();
    return false;
  }
  out = std::move(q.front());
  q.pop_front();
  bytes_ -= out.bytes;
  --looking;
  return true;
}

void CallDispatcher::ArmStartTimerLocked() {
  if (startTimer_ || fast_.empty()) return;
  Duration left = fast_.front().arrived + opts_.startWait - clock_.Now();
  if (left < Duration::zero()) left = Duration::zero();
  startTimer_ = clock_.AfterFunc(left, [g = guard_] { g->With([](CallDispatcher& d) { d.ExpireHeld(); }); });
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

void CallDispatcher::FastDrain() {
  for (;;) {
    Item it;
    {
      std::lock_guard lk(mu_);
      if (!TakeLocked(fast_, fastRunning_, fastLooking_, it)) return;
    }
    auto parsed = ParseJson(it.text);
    std::string().swap(it.text);
    if (!parsed || !parsed->is_object()) {
      it.reply(ErrorAnswer(Json(), kInvalidCallMessage));
    } else {
      it.msg = std::move(*parsed);
      auto m = it.msg.find("method");
      bool slow = m != it.msg.end() && m->is_string() && ops_.LaneOf(m->get_ref<const std::string&>()) == Lane::kSlow;
      bool refused = false;
      if (slow) {
        std::lock_guard lk(mu_);
        if (closed_) {
          // Close dropped the queues: this call goes with them.
        } else if (slow_.size() < opts_.maxSlowQueued) {
          bytes_ += it.bytes;
          slow_.push_back(std::move(it));
          SpawnLocked();
        } else {
          refused = true;
        }
      }
      if (refused) {
        Json id = it.msg.contains("id") ? it.msg["id"] : Json();
        it.reply(ErrorAnswer(id, kBusyMessage));
      } else if (!slow) {
        Run(it);
      }
    }
    std::lock_guard lk(mu_);
    ++fastLooking_;
  }
}

void CallDispatcher::SlowDrain() {
  for (;;) {
    Item it;
    {
      std::lock_guard lk(mu_);
      if (!TakeLocked(slow_, slowRunning_, slowLooking_, it)) return;
    }
    Run(it);
    std::lock_guard lk(mu_);
    ++slowLooking_;
  }
}

void CallDispatcher::Run(Item& it) {
  Json answer = HandleCallMessage(ops_, it.msg);
  it.msg = Json();
  it.reply(std::move(answer));
}

}  // namespace cw::shell
