// Starting an interview: the sign-in check, then listening.
#include "app/app.h"
#include "base/printer.h"

namespace cw {

Error App::StartInterviewSession() {
  if (auto e = validateAuthForInterview()) {
    Printf("[ERROR] Auth validation failed: %v\n", e);
    return e;
  }
  fetchContextInBackground("[WARN] Failed to fetch context at session start: %v\n");
  live_->StartListening();
  return {};
}

}  // namespace cw
