#pragma once
// The speech-to-text provider contract. The live pipeline, the connection test and the
// chat reach transcription only through it. Every operation may be called from any thread.
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "stt/types.h"

namespace cw::stt {

using EventChan = ChanPtr<TranscriptionEvent>;

class Provider {
 public:
  virtual ~Provider() = default;

  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Type() const = 0;
  virtual std::string Status() const = 0;
  virtual std::string GetStatusError() const = 0;
  virtual bool IsConfigured() const = 0;
  virtual std::string GetConfigHint() const = 0;
  virtual void SetAPIKey(const std::string& key) = 0;
  // Re-evaluates the credentials and updates the status and its error.
  virtual Error CheckAvailability() = 0;

  virtual std::vector<Language> GetSupportedLanguages() const = 0;
  // The selected code; "auto" when none is set.
  virtual std::string GetCurrentLanguage() const = 0;
  // Fails for a code outside the supported list; applies to streams opened afterwards.
  virtual Error SetLanguage(const std::string& code) = 0;
  virtual bool SupportsLanguageSelection() const = 0;
  // How long after the last loud audio the pipeline keeps sending quiet audio.
  virtual Duration TrailingSilenceDuration() const = 0;

  // Opens the realtime stream of one source; no-op when it is already connected.
  virtual Error StartStreaming(const ContextPtr& ctx, const std::string& source) = 0;
  // Closes the source's stream; no-op when there is none.
  virtual Error StopStreaming(const std::string& source) = 0;
  virtual bool IsStreaming(const std::string& source) const = 0;
  // Sends 16-bit little-endian mono PCM, opening or re-opening the stream when needed.
  virtual Error SendAudio(const ContextPtr& ctx, const std::string& source, const std::string& pcm,
                          int sample_rate) = 0;
  // Asks the service to finalise what it heard so far; no-op without a connected stream.
  virtual Error Commit(const std::string& source) = 0;

  // A new queue receiving every event of every source from now on.
  virtual EventChan Subscribe() = 0;
  // Removes and closes that one queue.
  virtual void UnsubscribeChannel(const EventChan& ch) = 0;
  // Removes and closes every queue.
  virtual void Unsubscribe() = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

}  // namespace cw::stt
