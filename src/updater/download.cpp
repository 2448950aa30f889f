/*
 * Streams an HTTP response body into a file while hashing it with SHA-256 and counting bytes, and
 * derives an archive's extension from its URL. ToFile takes the response from HttpGet and copies
 * it through a 64 KiB buffer into the file and the digest together, reporting percent progress.
 * Only after the body ends does it check fsync, size and hash. Any failure after the file exists
 * goes through one cleanup that closes and deletes it.
 */
#include "updater/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/gofmt.h"
#include "updater/http.h"

namespace cw::updater {

namespace {

constexpr size_t kBufferSize = 64 * 1024;

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return NewError(op + " " + path + ": " + std::strerror(err));
}

// Loops because write may accept fewer bytes than asked. EINTR retries the same chunk, and any
// other error stops with the path in the message.
Error WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Writes two lower-case hex digits per byte, high nibble first: byte 0xAB gives "ab", and a
// 32-byte SHA-256 digest gives 64 characters to compare exactly with the expected value.
std::string Hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

}  // namespace

std::string ArchiveExt(const std::string& url) {
  // The path is what follows the scheme and authority, up to a query or fragment.
  auto scheme = url.find("://");
  // No "://", or one at position 0 (an empty scheme), falls back to ".dmg".
  if (scheme == std::string::npos || scheme == 0) return ".dmg";
  size_t start = url.find('/', scheme + 3);
  if (start == std::string::npos) return ".dmg";
  size_t end = url.find_first_of("?#", start);
  std::string path = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ".dmg";
  return path.substr(dot);
}

Error ToFile(const ContextPtr& ctx, const std::string& url, const std::string& dest, const std::string& expectedSHA256,
             int64_t expectedSize, const ProgressFunc& progress) {
  // A zero timeout means only ctx can stop the download.
  auto resp = HttpGet(ctx, url, std::chrono::milliseconds(0));
  if (!resp) return Errorf("download: get: %w", resp.error());
  if (resp->status != 200) return Errorf("download: status %d", resp->status);

  int fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("download: create: %w", ErrnoError("open", dest, errno));
  // Closes and unlinks dest so no partial file stays behind; every error from here until the final
  // close returns through it.
  auto failed = [&](Error e) {
    ::close(fd);
    ::unlink(dest.c_str());
    return e;
  };

  int64_t total = resp->contentLength;
  // Progress needs a denominator: the server's Content-Length when given, else the expected size.
  // With neither, progress is only called once, with 100, at the end.
  if (total < 0 && expectedSize > 0) total = expectedSize;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return failed(NewError("download: sha256 unavailable"));
  std::vector<char> buf(kBufferSize);
  int64_t count = 0;
  for (;;) {
    if (ctx->Done()) return failed(ctx->Err());
    auto n = resp->body->Read(buf.data(), buf.size());
    if (!n) {
      // A read error that arrives during cancellation reports the context's error instead of the
      // transport's.
      if (ctx->Done()) return failed(ctx->Err());
      return failed(Errorf("download: read: %w", n.error()));
    }
    if (*n == 0) break;
    if (Error e = WriteAll(fd, buf.data(), *n, dest)) return failed(Errorf("download: write: %w", e));
    EVP_DigestUpdate(sha.get(), buf.data(), *n);
    count += static_cast<int64_t>(*n);
    // A body longer than announced is cut off at once instead of filling the disk.
    if (expectedSize > 0 && count > expectedSize)
      return failed(Errorf("download: size mismatch: got %d, want %d", count, expectedSize));
    // Percent is count*100/total; for example, 32768 of 131072 bytes gives 25.0.
    if (total > 0 && progress) progress(static_cast<double>(count) * 100.0 / static_cast<double>(total));
  }
  // fsync runs before success is reported, so the verified bytes are on disk and not only in the
  // page cache.
  if (::fsync(fd) != 0) return failed(Errorf("download: sync: %w", ErrnoError("sync", dest, errno)));
  // Short bodies are caught only here, after the end; the check in the loop stops only overlong
  // ones.
  if (expectedSize > 0 && count != expectedSize)
    return failed(Errorf("download: size mismatch: got %d, want %d", count, expectedSize));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned dlen = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &dlen);
  std::string got = Hex(digest, dlen);
  // An empty expected hash skips the comparison, though the digest is still computed.
  if (!expectedSHA256.empty() && got != expectedSHA256)
    return failed(Errorf("download: sha256 mismatch: got %s, want %s", got, expectedSHA256));
  // close is checked on its own because failed would close fd a second time; a close error still
  // removes the file.
  if (::close(fd) != 0) {
    ::unlink(dest.c_str());
    return Errorf("download: sync: %w", ErrnoError("close", dest, errno));
  }
  if (progress) progress(100);
  return {};
}

}  // namespace cw::updater
