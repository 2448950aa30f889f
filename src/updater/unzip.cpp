/*
 * Unpacks a zip archive into a directory in two passes. The first pass reads each entry's name
 * and, for archives made on Unix, its file type and permission bits. It rejects the whole archive
 * at the first entry that would land outside the directory, is a symbolic link or is a special
 * file. The second pass creates directory entries and streams file entries through Extract, so
 * nothing is written until every entry has passed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/fileutil.h"
#include "base/gofmt.h"
#include "updater/installer.h"

namespace cw::updater {

namespace {

// zip_discard closes the archive without writing anything back, which suits an archive opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index;
  std::string name;      // as stored
  std::string relative;  // with "\" read as "/"
  bool dir = false;
  mode_t mode = 0755;
};

// Where name lands inside dir, or "" when it would land outside (or is absolute).
std::string Contained(const fs::path& base, const std::string& relative) {
  // An absolute name is refused before joining, since path operator/ with an absolute right side
  // would replace base.
  if (relative.empty() || relative[0] == '/') return "";
  if (relative.size() >= 2 && relative[1] == ':') return "";  // a drive letter
  // Normalising collapses "..": under base "/d", "a/../../x" becomes "/x" and fails the prefix
  // test below.
  fs::path target = (base / relative).lexically_normal();
  std::string t = target.string(), b = base.string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == b) return t;
  // Requiring '/' right after the prefix keeps "/d2/x" from counting as inside "/d".
  if (t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/') return t;
  return "";
}

Error ZipError(zip_t* za) { return NewError(zip_strerror(za)); }

Error Extract(zip_t* za, const Entry& e, const std::string& target) {
  // Parents are created here too, so a file listed before its directory entry still extracts.
  if (Error err = MakeDirs(fs::path(target).parent_path(), 0755)) return err;
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, e.index, 0));
  if (!zf) return Errorf("open %s: %w", e.name, ZipError(za));
  // O_NOFOLLOW refuses a target whose last component is a symbolic link; an existing file is
  // truncated, and the mode applies only when the file is created.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode);
  if (fd < 0) return NewError("open " + target + ": " + std::strerror(errno));
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      err = Errorf("read %s: %s", e.name, zip_file_strerror(zf.get()));
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    // write may take fewer bytes than asked, so the rest of the chunk is written again; EINTR
    // retries without advancing.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = NewError("write " + target + ": " + std::strerror(errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (err) break;
  }
  // The descriptor is closed on every path; a close failure is reported only when no earlier error
  // occurred.
  if (::close(fd) != 0 && !err) err = NewError("close " + target + ": " + std::strerror(errno));
  return err;
}

}  // namespace

Error Unzip(const std::string& archive, const std::string& dir) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error e = Errorf("installer: unzip: %w", NewError(std::string("open ") + archive + ": " + zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return e;
  }
  // base gets the same trailing-slash trimming as Contained's targets, so "/d/" and "/d" both
  // compare as "/d".
  fs::path base = fs::path(dir).lexically_normal();
  {
    std::string b = base.string();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    base = b;
  }

  // Every entry is checked before anything is written.
  std::vector<Entry> entries;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw) return Errorf("installer: unzip: %w", ZipError(za.get()));
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    e.name = raw;
    e.relative = e.name;
    for (auto& c : e.relative)
      if (c == '\\') c = '/';
    e.dir = !e.relative.empty() && e.relative.back() == '/';
    if (Contained(base, e.relative).empty()) return Errorf("installer: illegal path in archive: %s", e.name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // The upper 16 bits of the external attributes hold st_mode only for archives made on Unix;
    // any other entry keeps mode 0755.
    if (zip_file_get_external_attributes(za.get(), e.index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // Example: 0100777 gives 0755, 0100444 gives 0644 and 0100640 stays 0640.
      mode_t m = static_cast<mode_t>(attr >> 16);
      if (S_ISLNK(m)) return Errorf("installer: symbolic link in archive: %s", e.name);
      // A type field of zero passes, so entries that store only permission bits are accepted.
      if (!S_ISREG(m) && !S_ISDIR(m) && (m & S_IFMT) != 0)
        return Errorf("installer: special file in archive: %s", e.name);
      // Archives made on Unix keep their permission bits, so the executable stands out;
      // nothing becomes writable by others.
      if ((m & 0777) != 0) e.mode = (m & 0755) | 0600;
    }
    entries.push_back(std::move(e));
  }
  for (const auto& e : entries) {
    std::string target = Contained(base, e.relative);
    if (e.dir) {
      if (Error err = MakeDirs(target, 0755)) return Errorf("installer: unzip: %w", err);
      continue;
    }
    if (Error err = Extract(za.get(), e, target)) return Errorf("installer: unzip: %w", err);
  }
  return {};
}

}  // namespace cw::updater
