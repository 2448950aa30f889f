/*
 * Turns a fetched release manifest into an update decision. Checker::Check fetches the manifest
 * bytes and a detached signature from the same URL plus ".sig", Verify checks that signature with
 * Ed25519 public keys loaded through OpenSSL, Parse decodes the JSON and validates required fields
 * and semantic versions, and Decide compares the versions. The platform entry matching the
 * configured key then supplies the archive to download. Each stage wraps its error with a prefix,
 * so a failure reads as a chain such as "updater: verify manifest: manifest: ...".
 */
#include "updater/manifest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <memory>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "updater/http.h"
#include "updater/semver.h"

namespace cw::updater {

std::string DecisionString(Decision d) {
  switch (d) {
    case Decision::kUpToDate:
      return "up-to-date";
    case Decision::kSoft:
      return "soft";
    case Decision::kHard:
      return "hard";
  }
  // Reached only for a value cast in from outside the three enumerators.
  return "unknown";
}

namespace {

// Reads key of obj as a string: absent or null leaves "", another type is an error.
Error ReadString(const Json& obj, const char* key, std::string* out, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("cannot read %s%s: not a string", where, key);
  *out = it->get<std::string>();
  return {};
}

// Fields are read in a fixed order and the first type error returns. Keys not listed here are
// ignored. A missing or null "platforms" yields a manifest with no platforms, which Parse then
// rejects.
Expected<Manifest> Decode(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("manifest is not a JSON object"));
  Manifest m;
  for (auto [key, out] : {std::pair{"latestVersion", &m.LatestVersion},
                          {"minSupportedVersion", &m.MinSupportedVersion},
                          {"pubDate", &m.PubDate},
                          {"notes", &m.Notes},
                          {"notesUrl", &m.NotesURL}})
    if (Error e = ReadString(*j, key, out, "")) return Fail(e);
  auto pl = j->find("platforms");
  if (pl == j->end() || pl->is_null()) return m;
  if (!pl->is_object()) return Fail(NewError("cannot read platforms: not an object"));
  // A null platform value still stores an empty Platform under its name, so Parse later fails it
  // on the missing url rather than skipping it.
  for (auto& [name, v] : pl->items()) {
    Platform p;
    if (!v.is_null()) {
      std::string where = "platforms." + name + ".";
      if (!v.is_object()) return Fail(Errorf("cannot read platforms.%s: not an object", name));
      if (Error e = ReadString(v, "url", &p.URL, where)) return Fail(e);
      if (Error e = ReadString(v, "sha256", &p.SHA256, where)) return Fail(e);
      auto sz = v.find("size");
      if (sz != v.end() && !sz->is_null()) {
        if (!sz->is_number_integer()) return Fail(Errorf("cannot read %ssize: not an integer", where));
        // Integers above INT64_MAX are refused here; negative or zero sizes pass decoding and are
        // rejected later by Parse.
        if (sz->is_number_unsigned() && sz->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          return Fail(Errorf("cannot read %ssize: out of range", where));
        p.Size = sz->get<int64_t>();
      }
    }
    m.Platforms[name] = p;
  }
  return m;
}

// Standard padded base64 with line breaks ignored (as Go's decoder does).
Expected<std::string> DecodeBase64(std::string_view in) {
  std::string s;
  std::vector<size_t> orig;  // position of each kept byte in the input, for the error text
  // Line breaks are dropped before grouping, and orig maps each kept index back to the input, so
  // errors name the offending byte of the original text.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    s += in[i];
    orig.push_back(i);
  }
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An index past the kept bytes reports the input length, as happens when the last group is
  // short.
  auto bad = [&](size_t k) {
    return Fail(Errorf("illegal base64 data at input byte %d", k < orig.size() ? orig[k] : in.size()));
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    // Only complete groups of four are accepted; a trailing group of one to three characters
    // fails.
    if (i + 4 > s.size()) return bad(s.size());
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding may fill only the third and fourth places; an '=' earlier falls through to val and
      // fails. Once padding starts, any later non-'=' character fails, and a padded group must be
      // the last one.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = val(c)) < 0) return bad(i + k);
    }
    if (pad > 0 && i + 4 != s.size()) return bad(i + 4);
    if (pad == 1 && s[i + 2] == '=') return bad(i + 2);
    // Four 6-bit values form 24 bits, giving three bytes; one '=' keeps the first two bytes, and
    // two '=' keep only the first.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// ERR_get_error takes the oldest queued error and the rest of the queue is cleared; an empty queue
// is reported as "malformed key".
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed key";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key of the first PEM block of pem, which must be an Ed25519 SubjectPublicKeyInfo.
Expected<PkeyPtr> LoadKey(const std::string& pem) {
  // The PEM block's type label and headers are freed unread; only its DER body is parsed as a
  // public key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return Fail(NewError("no PEM block"));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  // d2i_PUBKEY advances p past the bytes it consumed, so p short of der+len means bytes remain
  // after the key structure. This is computed before der is freed because p points into it.
  bool trailing = key && p != der + len;
  OPENSSL_free(der);
  if (!key) return Fail(Errorf("parse PKIX: %w", NewError(OpenSSLError())));
  if (trailing) return Fail(Errorf("parse PKIX: %w", NewError("trailing data after public key")));
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Fail(NewError("not an Ed25519 key"));
  return key;
}

bool VerifyWith(EVP_PKEY* key, std::string_view msg, const std::string& sig) {
  // Ed25519 signatures are exactly 64 bytes; any other length is refused without calling OpenSSL.
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestVerify.
  // Clearing the error queue keeps a failed verification from leaving an error for a later
  // OpenSSLError call to report.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  ERR_clear_error();
  return ok == 1;
}

}  // namespace

// Checks run in a fixed order: JSON and field types, the two required versions, their semver
// validity, at least one platform, then each platform in name order (the map is sorted) for url,
// sha256 and a positive size.
Expected<Manifest> Parse(std::string_view data) {
  auto m = Decode(data);
  if (!m) return Fail(Errorf("manifest: invalid JSON: %w", m.error()));
  if (m->LatestVersion.empty()) return Fail(NewError("manifest: latestVersion is required"));
  if (m->MinSupportedVersion.empty()) return Fail(NewError("manifest: minSupportedVersion is required"));
  if (!IsValidVersion(m->LatestVersion))
    return Fail(Errorf("manifest: latestVersion %q is not valid semver", m->LatestVersion));
  if (!IsValidVersion(m->MinSupportedVersion))
    return Fail(Errorf("manifest: minSupportedVersion %q is not valid semver", m->MinSupportedVersion));
  if (m->Platforms.empty()) return Fail(NewError("manifest: at least one platform entry is required"));
  for (const auto& [name, p] : m->Platforms) {
    if (p.URL.empty()) return Fail(Errorf("manifest: platforms.%s.url is required", name));
    if (p.SHA256.empty()) return Fail(Errorf("manifest: platforms.%s.sha256 is required", name));
    if (p.Size <= 0) return Fail(Errorf("manifest: platforms.%s.size must be positive", name));
  }
  return m;
}

// The signature is decoded once, before any key is tried. A key that fails to load is skipped and
// its error kept. If at least one key loaded, those load errors are dropped and a mismatch is a
// plain verification failure. For example, keys [malformed, valid but not matching] give
// "manifest: signature verification failed", while two malformed keys give "no usable public keys"
// listing both errors.
Error Verify(std::string_view manifest, std::string_view signature, const std::vector<std::string>& publicKeys) {
  if (publicKeys.empty()) return NewError("manifest: no public keys configured");
  auto sig = DecodeBase64(signature);
  if (!sig) return Errorf("manifest: signature is not valid base64: %w", sig.error());
  std::vector<std::string> keyErrs;
  bool usable = false;
  for (size_t i = 0; i < publicKeys.size(); ++i) {
    auto key = LoadKey(publicKeys[i]);
    if (!key) {
      keyErrs.push_back(Errorf("key %d: %w", i, key.error()).Text());
      continue;
    }
    usable = true;
    if (VerifyWith(key->get(), manifest, *sig)) return {};
  }
  if (usable) return NewError("manifest: signature verification failed");
  return Errorf("manifest: no usable public keys (%v)", keyErrs);
}

// Example: current 1.2.0 with latest 1.3.0 is hard when minSupported is 1.2.5 and soft when it is
// 1.1.0. Current 1.3.0 or newer is up to date whatever minSupported says.
Decision Decide(std::string_view current, std::string_view latest, std::string_view minSupported) {
  if (current == "dev") return Decision::kUpToDate;
  if (!IsValidVersion(current) || !IsValidVersion(latest) || !IsValidVersion(minSupported)) return Decision::kUpToDate;
  if (CompareVersions(current, latest) < 0)
    return CompareVersions(current, minSupported) < 0 ? Decision::kHard : Decision::kSoft;
  return Decision::kUpToDate;
}

std::string CurrentPlatform() {
  std::string arch = "unknown";
  utsname u{};
  // i386 through i686 map to "386", and an unrecognised machine name is used as is. A failing
  // uname leaves "unknown", and the "linux-" prefix is always added.
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "x86_64") arch = "amd64";
    else if (m == "aarch64" || m == "arm64") arch = "arm64";
    else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") arch = "386";
    else arch = m;
  }
  return "linux-" + arch;
}

Expected<Result> Checker::Check(const ContextPtr& ctx) {
  Result r;
  r.CurrentVersion = cfg_.CurrentVersion;
  // An empty manifest URL returns only the current version with an up-to-date decision and no
  // error, so callers see a successful check.
  if (cfg_.ManifestURL.empty()) return r;
  auto body = FetchAll(ctx, cfg_.ManifestURL, timeout_);
  if (!body) return Fail(Errorf("updater: fetch manifest: %w", body.error()));
  auto sig = FetchAll(ctx, cfg_.ManifestURL + ".sig", timeout_);
  if (!sig) return Fail(Errorf("updater: fetch sig: %w", sig.error()));
  // Verification runs on the raw fetched bytes, and Parse runs only after it succeeds.
  if (Error e = Verify(*body, *sig, cfg_.PublicKeys)) return Fail(Errorf("updater: verify manifest: %w", e));
  auto m = Parse(*body);
  if (!m) return Fail(Errorf("updater: parse manifest: %w", m.error()));
  r.decision = Decide(cfg_.CurrentVersion, m->LatestVersion, m->MinSupportedVersion);
  r.LatestVersion = m->LatestVersion;
  r.MinSupportedVersion = m->MinSupportedVersion;
  r.Notes = m->Notes;
  r.NotesURL = m->NotesURL;
  auto it = m->Platforms.find(cfg_.Platform);
  // A manifest without this build's platform still reports its versions and notes but forces
  // up-to-date, so the orchestrator downloads nothing.
  if (it == m->Platforms.end()) {
    r.decision = Decision::kUpToDate;
  } else {
    r.ArchiveURL = it->second.URL;
    r.ArchiveSHA256 = it->second.SHA256;
    r.ArchiveSize = it->second.Size;
  }
  return r;
}

}  // namespace cw::updater
