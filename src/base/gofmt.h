#pragma once
// Printf-style formatting with the verbs the program's printed lines and error texts use:
// %v %s %d %q %f %g %e %x %X %t %c %w %% with flags (- + 0 space #), width and precision,
// following Go's fmt rules for these verbs.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace cw {

struct FmtNil {};
using GoDuration = std::chrono::nanoseconds;

class FmtArg {
 public:
  using Value = std::variant<FmtNil, bool, int64_t, uint64_t, double, std::string, Error, GoDuration,
                             std::vector<std::string>, std::vector<int64_t>>;

  FmtArg() : v_(FmtNil{}) {}
  FmtArg(std::nullptr_t) : v_(FmtNil{}) {}
  FmtArg(bool b) : v_(b) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  FmtArg(I i) {
    if constexpr (std::is_signed_v<I>) v_ = static_cast<int64_t>(i);
    else v_ = static_cast<uint64_t>(i);
  }
  FmtArg(char c) : v_(static_cast<int64_t>(c)) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float f) : v_(static_cast<double>(f)) {}
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(std::string s) : v_(std::move(s)) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(const Error& e) : v_(e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<GoDuration>(d)) {}
  FmtArg(std::vector<std::string> v) : v_(std::move(v)) {}
  FmtArg(std::vector<int64_t> v) : v_(std::move(v)) {}

  const Value& value() const { return v_; }
  // Go's %v text of the value.
  std::string Text() const;

 private:
  Value v_;
};

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(a)...});
}

// fmt.Errorf: the text is the formatted string; an Error given to %w becomes the cause.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(a)...});
}

// strconv.Quote: double-quoted with Go escapes; printable non-ASCII is kept as is.
std::string GoQuote(std::string_view s);
// %+q: like GoQuote but every non-ASCII character is escaped.
std::string GoQuoteASCII(std::string_view s);
// %v of a float64: shortest digits, exponent form below 1e-4 and from 1e6 on.
std::string GoFloat(double d);
// time.Duration.String(), e.g. "1.5s", "250ms", "2m3s", "0s".
std::string GoDurationString(GoDuration d);

}  // namespace cw
