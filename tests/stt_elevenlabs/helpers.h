#pragma once
// Shared pieces of the realtime client tests: a test certificate made once per process,
// base64 decoding, and draining subscriber queues.
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/channel.h"
#include "stt/types.h"
#include "wsstub.h"

namespace cw::stt::elevenlabs::testing {

inline std::string TempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/cw-") + tag + "-XXXXXX";
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

// One certificate for localhost and 127.0.0.1, made at first use.
inline const wsstub::TestCert& LocalCert() {
  static const wsstub::TestCert cert = [] {
    auto c = wsstub::MakeTestCert(TempDir("ca"));
    if (!c) abort();
    return *c;
  }();
  return cert;
}

inline std::string Base64Decode(const std::string& in) {
  if (in.empty()) return "";
  std::string out(3 * in.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "<invalid>";
  size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') pad++;
  if (in.size() >= 2 && in[in.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Reads up to n events, waiting at most bound in all.
inline std::vector<TranscriptionEvent> Drain(const ChanPtr<TranscriptionEvent>& ch, size_t n,
                                             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::vector<TranscriptionEvent> out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  while (out.size() < n) {
    auto ev = ch->Recv(ctx);
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  cancel();
  return out;
}

}  // namespace cw::stt::elevenlabs::testing
