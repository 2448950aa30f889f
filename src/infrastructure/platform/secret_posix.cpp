/*
 * Protects secrets with AES-256-GCM from OpenSSL under a 32-byte key file. Protect and Unprotect
 * both get the key through Key, which reads it once and caches it under a mutex. Only Protect may
 * create the key, and it writes it through CreateExclusive so that concurrent first uses settle on
 * one key. A stored value is the prefix followed by the base64 of nonce, ciphertext and tag.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "infrastructure/platform/secret.h"

namespace cw::platform {
namespace {

// Key, GCM nonce and authentication tag lengths in bytes. A stored value holds nonce, ciphertext
// and tag in that order.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Expected<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return Fail(NewError("invalid base64 length"));
  // The length must be a multiple of four, and empty input decodes to an empty string.
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return Fail(NewError("invalid base64"));
  // EVP_DecodeBlock counts each padding character as a decoded zero byte, so the result is trimmed
  // by the number of trailing '='. A 4-character input ending in "==" gives n = 3 and one real
  // byte.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct CtxDel {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDel>;

// Creates path holding data, owner-only from the first byte, unless it exists: false then.
// The content is written and flushed under a temporary name and linked into place, so the
// key file is never seen half-written and never replaced.
Expected<bool> CreateExclusive(const std::string& path, std::string_view data) {
  std::string tmp;
  int raw = -1;
  // Up to 16 randomly named temporary files are tried. Only a name clash (EEXIST) leads to another
  // attempt; any other open failure ends at once.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    unsigned char r[4];
    if (RAND_bytes(r, sizeof r) != 1) return Fail(NewError("random source failed"));
    uint32_t n = (uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3]) % 1000000000u;
    fs::path p(path);
    tmp = (p.parent_path() /
           ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)))
              .string();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0 && errno != EEXIST) return Fail(Errorf("open %s: %s", tmp, std::strerror(errno)));
  }
  if (raw < 0) return Fail(Errorf("open %s: %s", tmp, std::strerror(EEXIST)));
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(raw);
    ::unlink(tmp.c_str());
    return Fail(Errorf("%s %s: %s", what, tmp, std::strerror(e)));
  };
  // The umask narrows the open mode, so the exact owner-only mode is set on the descriptor before
  // any byte is written.
  if (::fchmod(raw, 0600) != 0) return fail("chmod");
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(raw, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write");
    off += static_cast<size_t>(w);
  }
  // The file is flushed to disk before it is linked, so the key's name never points at bytes that
  // are not yet stored.
  if (::fsync(raw) != 0) return fail("sync");
  ::close(raw);
  // link fails with EEXIST instead of overwriting, which is how an existing key file comes back as
  // false. The temporary name is removed in every outcome.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return Fail(Errorf("link %s: %s", path, std::strerror(e)));
}

class FileKeyProtector : public SecretProtector {
 public:
  explicit FileKeyProtector(std::string path) : path_(std::move(path)) {}

  // Each call uses a fresh random nonce, so protecting the same text twice gives different stored
  // values.
  Expected<std::string> Protect(std::string_view plain) override {
    auto key = Key(true);
    if (!key) return Fail(key.error());
    unsigned char nonce[kNonceLen];
    if (RAND_bytes(nonce, kNonceLen) != 1) return Fail(NewError("random source failed"));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(reinterpret_cast<char*>(nonce), kNonceLen);
    // GCM does not pad, so the ciphertext is as long as the plain text. A 5-byte secret makes 12 +
    // 5 + 16 = 33 bytes before encoding.
    out.resize(kNonceLen + plain.size() + kTagLen);
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                           nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + len + fin) != 1)
      return Fail(NewError("failed to protect secret"));
    return std::string(kProtectedPrefix) + Base64(out);
  }

  Expected<std::string> Unprotect(std::string_view stored) override {
    // Text without the marker is returned as it is, so values stored before protection keep
    // working.
    if (!IsProtected(stored)) return std::string(stored);
    auto raw = Unbase64(stored.substr(kProtectedPrefix.size()));
    if (!raw || raw->size() < kNonceLen + kTagLen) return Fail(NewError("protected value is malformed"));
    // Key(false) never creates a key, because a new key could not decrypt anything already stored.
    auto key = Key(false);
    if (!key) return Fail(key.error());
    const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
    size_t clen = raw->size() - kNonceLen - kTagLen;
    std::string out(clen, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    std::string tag = raw->substr(kNonceLen + clen);
    // DecryptFinal checks the tag set just before it, so a wrong key or altered bytes fail here
    // instead of returning the wrong text.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                           in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonceLen,
                          static_cast<int>(clen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
      return Fail(NewError("protected value cannot be decrypted with this user's key"));
    out.resize(static_cast<size_t>(len + fin));
    return out;
  }

 private:
  // The key is read (or created) once and kept in memory.
  Expected<std::string> Key(bool create) {
    std::lock_guard lk(mu_);
    // The key is cached after the first success. Failures are not cached, so a later call reads
    // the file again.
    if (!key_.empty()) return key_;
    auto data = ReadFile(path_);
    if (data && data->size() == kKeyLen) {
      key_ = *data;
      return key_;
    }
    if (data) return Fail(Errorf("secret key file %s is damaged", path_));
    // Only a missing file leads on to creating one; other read errors are returned wrapped.
    if (!IsNotExist(data.error())) return Fail(Errorf("failed to read secret key: %w", data.error()));
    if (!create) return Fail(NewError("secret key file is missing"));
    std::string k(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), kKeyLen) != 1)
      return Fail(NewError("random source failed"));
    if (auto e = MakeDirs(fs::path(path_).parent_path(), 0700))
      return Fail(Errorf("failed to create key directory: %w", e));
    auto created = CreateExclusive(path_, k);
    if (!created) return Fail(Errorf("failed to store secret key: %w", created.error()));
    if (!*created) {
      // Another instance created the key first: use the winner's, or every value protected
      // by one of the two would become unreadable.
      auto theirs = ReadFile(path_);
      if (!theirs) return Fail(Errorf("failed to read secret key: %w", theirs.error()));
      if (theirs->size() != kKeyLen) return Fail(Errorf("secret key file %s is damaged", path_));
      k = *theirs;
    }
    key_ = k;
    return key_;
  }

  std::string path_;
  std::mutex mu_;
  std::string key_;
};

std::string UserDataDir() {
  // XDG_DATA_HOME counts only when it is set, non-empty and absolute. Otherwise the home
  // directory's .local/share is used, or the system temporary directory's when no home is known.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/') return x;
  auto home = HomeDir();
  return (home ? *home : SystemTempDir()).string() + "/.local/share";
}

}  // namespace

std::unique_ptr<SecretProtector> NewFileKeyProtector(std::string key_path) {
  return std::make_unique<FileKeyProtector>(std::move(key_path));
}

SecretProtector& UserSecretProtector() {
  // Resolved once; the user's data directory does not change while the program runs.
  static std::unique_ptr<SecretProtector> p = NewFileKeyProtector(UserDataDir() + "/Cuewise/secret.key");
  return *p;
}

}  // namespace cw::platform
