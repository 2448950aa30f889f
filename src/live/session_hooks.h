#pragma once
// What managed sessions provide to the local session record: the session mode in effect and
// the uploader of finished managed-mode sessions. Without them every session is a free one
// and nothing is uploaded.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace cw {

class SessionModeSource {
 public:
  virtual ~SessionModeSource() = default;
  // "paid" for a managed-mode session, otherwise "free".
  virtual std::string EffectiveMode() = 0;
};

// A finished session as the uploader registers it.
struct SessionUploadInfo {
  std::string id;
  std::string name;
  std::string startTime;  // RFC 3339, whole seconds, with the UTC offset
  int64_t duration = 0;   // seconds
  int entryCount = 0;
};

class SessionUploader {
 public:
  virtual ~SessionUploader() = default;
  virtual Error Register(const SessionUploadInfo& s) = 0;
  // Runs on a background task of the application.
  virtual void Upload(const std::string& sessionID) = 0;
};

}  // namespace cw
