// Choosing a display, capturing it as the pending picture, and the marker entry.

#include "base/fileutil.h"
#include "base/json.h"
#include "base/level.h"
#include "base/log.h"
#include "base/printer.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "live/pipeline.h"

namespace cw::live {
namespace {

Json DisplaysJSON(const std::vector<screen::DisplayInfo>& ds) {
  Json out = Json::array();
  for (auto& d : ds)
    out.push_back(Json{
        {"displayId", d.DisplayID}, {"width", d.Width}, {"height", d.Height}, {"name", d.Name}, {"isMain", d.IsMain}});
  return out;
}

// The caller must pass a non-empty list, since front() is read when no display is marked main.
uint32_t FirstMain(const std::vector<screen::DisplayInfo>& ds) {
  for (auto& d : ds)
    if (d.IsMain) return d.DisplayID;
  return ds.front().DisplayID;
}

}  // namespace

Json Pipeline::GetDisplays() {
  // stateMu_ stays held across the screen query, as the lock order allows. A failed query returns
  // an empty array and leaves the cached list and the selection unchanged.
  std::lock_guard lk(stateMu_);
  auto ds = screen_->GetDisplays();
  if (!ds) {
    Printf("[ERROR] Failed to get displays: %v\n", ds.error());
    return Json::array();
  }
  displays_ = *ds;
  // Auto-selection happens only while no display has been chosen (ID 0).
  if (selectedDisplayID_ == 0 && !ds->empty()) {
    selectedDisplayID_ = FirstMain(*ds);
    Printf("[DEBUG] Auto-selected display: %d\n", selectedDisplayID_);
  }
  return DisplaysJSON(*ds);
}

uint32_t Pipeline::GetSelectedDisplay() {
  std::lock_guard lk(stateMu_);
  return selectedDisplayID_;
}

void Pipeline::SetSelectedDisplay(uint32_t id) {
  std::lock_guard lk(stateMu_);
  selectedDisplayID_ = id;
  Printf("[DEBUG] Selected display: %d\n", id);
}

bool Pipeline::CaptureScreen() {
  uint32_t id;
  {
    // The ID is copied under the lock, and the lock is released before any screen call.
    std::lock_guard lk(stateMu_);
    id = selectedDisplayID_;
  }
  if (id == 0) {
    // This query runs without stateMu_. FirstMain is only reached once the list is known to be
    // non-empty.
    auto ds = screen_->GetDisplays();
    if (!ds || ds->empty()) {
      // A successful but empty query has no error of its own, so one is made for the log.
      LogError("screenshot: no displays available",
               {{"err", ds ? NewError("no displays") : ds.error()}, {"component", "screenshot"}});
      emit("status", "error", "No display available for screenshot");
      return false;
    }
    std::lock_guard lk(stateMu_);
    selectedDisplayID_ = FirstMain(*ds);
    id = selectedDisplayID_;
    Printf("[DEBUG] Auto-selected display for screenshot: %d\n", id);
  }
  Printf("[DEBUG] Capturing screenshot of display %d...\n", id);
  auto png = screen_->CaptureScreenshot(id);
  if (!png) {
    Printf("[ERROR] Failed to capture screenshot: %v\n", png.error());
    return false;
  }
  Printf("[DEBUG] Screenshot captured: %d bytes\n", png->size());
  std::string bytes(png->begin(), png->end());
  SysTime now = clock_->Now();
  {
    // The picture and its marker entry are stored under one lock. The marker is unprocessed, with
    // the capture time as both its audio start and its timestamp.
    std::lock_guard lk(stateMu_);
    pendingScreenshot_ = bytes;
    conversation_.push_back(ConversationEntry{kLabelMe, kScreenshotMarkerText, now, now, false, "screenshot"});
  }
  // The system temporary directory is shared between users: the copy is written to a new
  // file of our own and renamed over the old one, so a planted link is replaced, not followed.
  fs::path debugCopy = SystemTempDir() / "cuewise-screenshot-debug.png";
  if (auto e = WriteFileAtomic(debugCopy, bytes, 0600)) Printf("[DEBUG] Failed to save debug screenshot: %v\n", e);
  else Printf("[DEBUG] Screenshot saved to: %s\n", debugCopy.string());
  // Only the byte count is sent to the page; the image stays in pendingScreenshot_.
  emit("screenshot:captured", bytes.size());
  int64_t ms = UnixMilli(now);
  Printf("[CONV] Screenshot added: speaker=Me, audioStartMs=%d\n", ms);
  // The marker is echoed as a final transcript, so the page shows it like an utterance by "Me".
  emitJSON("transcript:final",
           Json::array({Json{
               {"speaker", kLabelMe}, {"text", kScreenshotMarkerText}, {"isFinal", true}, {"audioStartMs", ms}}}));
  return true;
}

void Pipeline::CaptureAndSend() {
  // The answer is requested only after a successful capture; a failed one sends nothing.
  if (CaptureScreen()) SendToAI();
}

bool Pipeline::HasPendingScreenshot() {
  std::lock_guard lk(stateMu_);
  return !pendingScreenshot_.empty();
}

void Pipeline::ClearPendingScreenshot() {
  {
    std::lock_guard lk(stateMu_);
    pendingScreenshot_.clear();
  }
  Println("[DEBUG] Pending screenshot cleared");
  // Cleared even when no picture was pending; the event is emitted either way.
  emit("screenshot:cleared");
}

}  // namespace cw::live
