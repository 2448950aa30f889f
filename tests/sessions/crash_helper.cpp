// Crash target for the session store. Creates one session at start, then reads commands on
// standard input:
//   "start" / "start new"  forks a worker that rewrites that session (or a session it creates
//                          itself), one entry longer each time, and the counter, as fast as
//                          it can until it is killed; answers "worker <pid>", and the worker
//                          prints "ready <id>" ("fresh <id>" for its own session) once it has
//                          its session;
//   "reap"                 waits for that worker and answers "status <wait status>".
// Forking keeps each run cheap, so a test can kill many workers at random moments.
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "sessions/store.h"

namespace {

using namespace cw::sessions;

// One write per line, so the lines of the helper and its worker never interleave.
void Say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = ::write(STDOUT_FILENO, l.data(), l.size());
  (void)n;
}

// Wall time without the system clock's timer thread, which nothing here needs.
class WallClock : public cw::Clock {
 public:
  cw::SysTime Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<cw::Timer> AfterFunc(cw::Duration, std::function<void()>) override { return nullptr; }
};

void AddEntry(Session& s, WallClock& clock) {
  static const std::string filler(160, 'x');
  size_t i = s.entries.size();
  std::string text = "utterance " + std::to_string(i) + " \"quoted\" \xc3\xa9 " + filler;
  AddEntryToSession(s, i % 2 ? "Me" : "Interviewer", text, i % 3 == 0 ? "answer " + filler : "", clock);
}

[[noreturn]] void Work(Session s, bool fresh) {
  WallClock clock;
  if (fresh) {
    auto created = CreateSession("", clock);
    if (!created) {
      Say("error " + created.error().Text());
      ::_exit(1);
    }
    s = std::move(*created);
  }
  auto counter = loadCounter();
  if (!counter) {
    Say("error " + counter.error().Text());
    ::_exit(1);
  }
  Say((fresh ? "fresh " : "ready ") + s.id);
  for (int64_t i = 0;; ++i) {
    AddEntry(s, clock);
    s.duration = ElapsedSeconds(s, clock.Now());
    if (auto err = SaveSession(s)) {
      Say("error " + err.Text());
      ::_exit(2);
    }
    if (auto err = saveCounter({counter->next_index + i})) {
      Say("error " + err.Text());
      ::_exit(3);
    }
  }
}

}  // namespace

int main() {
  WallClock clock;
  // Created on another thread: temporary file names come from a per-thread generator, and
  // workers forked from a thread that had already used it would all repeat its names.
  cw::Expected<Session> session;
  std::thread([&] { session = CreateSession("", clock); }).join();
  if (!session) {
    Say("error " + session.error().Text());
    return 1;
  }
  pid_t worker = -1;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "start" || cmd == "start new") {
      // The shared session grows from run to run, so later writes take longer.
      AddEntry(*session, clock);
      worker = ::fork();
      if (worker == 0) Work(*session, cmd == "start new");
      Say(worker < 0 ? "error fork failed" : "worker " + std::to_string(worker));
    } else if (cmd == "reap") {
      int status = 0;
      if (worker <= 0 || ::waitpid(worker, &status, 0) != worker) {
        Say("error no worker");
        continue;
      }
      worker = -1;
      Say("status " + std::to_string(status));
    }
  }
  return 0;
}
