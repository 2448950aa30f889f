#pragma once
// Upload of a finished session's transcript to the backend's archive.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace cw::api {

class Client;

struct SessionUploadEntry {
  std::string timestamp;
  int64_t elapsedSecs = 0;
  std::string speaker;
  std::string text;
  std::string aiResponse;  // omitted when empty
};
struct SessionUploadPayload {
  std::string localId;
  std::string vacancyId;  // omitted when empty
  std::string name;
  std::string startTime;
  std::string endTime;  // omitted when empty
  int64_t duration = 0;
  std::vector<SessionUploadEntry> entries;
};

OJson EncodeSessionUpload(const SessionUploadPayload& p);

// POST /sessions
Error UploadSession(Client& c, const SessionUploadPayload& p);

}  // namespace cw::api
