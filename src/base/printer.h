#pragma once
// Printed diagnostic lines ("[DEBUG] ...", "[STT] ...") go through one process-wide
// printer (standard output by default) so tests can capture and assert them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace cw {

void Print(std::string_view text);
inline void Println(std::string_view line) { Print(std::string(line) + "\n"); }
template <class... A>
void Printf(std::string_view format, const A&... a) {
  Print(Sprintf(format, a...));
}

// While alive, printed text goes here instead of standard output (and optionally also
// to standard output). Nesting is not supported; tests use one at a time.
class PrintCapture {
 public:
  explicit PrintCapture(bool echo = false);
  ~PrintCapture();
  std::string Text();
  // Complete lines printed so far.
  std::vector<std::string> Lines();
  bool Contains(std::string_view needle);
  // Waits (really, bounded) until the text contains needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds bound = std::chrono::seconds(5));
  void Clear();

  void Append(std::string_view text);

 private:
  bool echo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace cw
