// The "new release" of the self-update test: a tiny program that records that it was started
// (and from where) in the file named by CW_UPDATE_MARKER, then exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* marker = std::getenv("CW_UPDATE_MARKER");
  if (!marker) return 1;
  char exe[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) n = 0;
  exe[n] = '\0';
  std::FILE* f = std::fopen(marker, "w");
  if (!f) return 1;
  std::fprintf(f, "replacement 0.6.0 at %s\n", exe);
  std::fclose(f);
  return 0;
}
