// The backend double as a program, for the browser tests and demos:
//   cw-backend-double [--port N] [--script FILE]
// prints "[BACKEND] listening on http://127.0.0.1:PORT" and serves until
// SIGINT/SIGTERM arrives. Control routes (POST unless noted, JSON bodies):
//   /__double/approve|deny|expire {"deviceCode"?}  device codes (all pending ones without a code)
//   /__double/script {"config": {...}, "routes": [...]}  same shape as the --script file:
//     config: accessTtlSeconds, refreshTtlSeconds, autoApprove, requireAuth, down, user {id,email,role}
//     routes: [{"method", "path" ("*" = one segment), "replies": [reply...], "always": reply}]
//     reply:  {"status", "data" | "error" {code,message} | "body" | "success", "delayMs", "drop"}
//   /__double/tokens   mints a token pair; /__double/revoke refuses every refresh token
//   /__double/reset, /__double/clear-requests; GET /__double/requests lists what arrived.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "backend_double.h"

int main(int argc, char** argv) {
  cw::backend::BackendDouble::Options opts;
  opts.control = true;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--script FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  cw::backend::BackendDouble d(opts);
  if (!script.empty()) {
    std::ifstream f(script);
    std::stringstream ss;
    ss << f.rdbuf();
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", script.c_str());
      return 1;
    }
    if (cw::Error e = d.LoadScript(ss.str())) {
      std::fprintf(stderr, "bad script: %s\n", e.Text().c_str());
      return 1;
    }
  }
  std::printf("[BACKEND] listening on %s\n", d.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  d.Stop();
  return 0;
}
