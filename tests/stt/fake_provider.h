/*
 * A test double for the speech-to-text provider interface. It counts as configured exactly when
 * key is non-empty, it accepts only the three fixed language codes, and every streaming call does
 * nothing and succeeds. Tests set and inspect the public fields mu, key, language, checks and
 * on_check directly. CheckAvailability counts each call and runs on_check outside mu, so a hook
 * may block without holding the lock.
 */
#pragma once
// A provider double with settable answers; mu guards every field.
#include <functional>
#include <mutex>

#include "stt/provider.h"

namespace cw::stt::testing {

class FakeProvider : public Provider {
 public:
  FakeProvider(std::string id, std::string type = kTypeAPI) : id_(std::move(id)), type_(std::move(type)) {}

  std::string ID() const override { return id_; }
  std::string Name() const override { return "Fake " + id_; }
  std::string Type() const override { return type_; }
  std::string Status() const override {
    std::lock_guard lk(mu);
    return key.empty() ? kStatusUnconfigured : kStatusAvailable;
  }
  std::string GetStatusError() const override {
    std::lock_guard lk(mu);
    return key.empty() ? "no key" : "";
  }
  bool IsConfigured() const override {
    std::lock_guard lk(mu);
    return !key.empty();
  }
  std::string GetConfigHint() const override { return "Set FAKE_KEY"; }
  void SetAPIKey(const std::string& k) override {
    std::lock_guard lk(mu);
    key = k;
  }
  // The hook is copied under the lock and run after the lock is released, so a hook that blocks
  // does not stall Status, SetAPIKey or IsConfigured on other threads. IsConfigured then takes mu
  // again to decide the result.
  Error CheckAvailability() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      checks++;
      hook = on_check;
    }
    if (hook) hook();
    return IsConfigured() ? Error() : NewError("no key");
  }
  std::vector<Language> GetSupportedLanguages() const override {
    return {{"auto", "Auto-detect", "A"}, {"eng", "English", "E"}, {"deu", "German", "D"}};
  }
  std::string GetCurrentLanguage() const override {
    std::lock_guard lk(mu);
    // An unset language reads as "auto", the first supported code.
    return language.empty() ? "auto" : language;
  }
  // The code must match one of the three listed entries exactly, so "eng" is accepted and "en" is
  // refused. A refused code leaves language as it was.
  Error SetLanguage(const std::string& code) override {
    for (auto& l : GetSupportedLanguages())
      if (l.code == code) {
        std::lock_guard lk(mu);
        language = code;
        return {};
      }
    return NewError("unsupported language code: " + code);
  }
  bool SupportsLanguageSelection() const override { return true; }
  Duration TrailingSilenceDuration() const override { return std::chrono::seconds(3); }
  Error StartStreaming(const ContextPtr&, const std::string&) override { return {}; }
  Error StopStreaming(const std::string&) override { return {}; }
  bool IsStreaming(const std::string&) const override { return false; }
  Error SendAudio(const ContextPtr&, const std::string&, const std::string&, int) override { return {}; }
  Error Commit(const std::string&) override { return {}; }
  // Each call makes a fresh channel that nothing in the double ever writes to.
  EventChan Subscribe() override { return MakeChan<TranscriptionEvent>(100); }
  void UnsubscribeChannel(const EventChan&) override {}
  void Unsubscribe() override {}

  mutable std::mutex mu;
  std::string key;
  std::string language;
  int checks = 0;
  std::function<void()> on_check;

 private:
  std::string id_, type_;
};

}  // namespace cw::stt::testing
