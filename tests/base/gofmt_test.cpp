/*
 * Checks the Go-style formatting layer: Sprintf verbs with width, precision and flags, Go-like
 * printing of durations, errors and string vectors, and the %!verb markers for missing, mismatched
 * and extra arguments. Also covers %q escaping, Errorf wrapping with %w and its Is, As and Unwrap
 * queries, and the three secret-masking helpers. Every case compares actual output with a literal
 * expectation, so a table row documents one formatting rule.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include "base/mask.h"

namespace cw {
namespace {

TEST(GoFormat, VerbsTable) {
  struct Case {
    std::string got, want;
  };
  Error err = NewError("boom");
  const Case cases[] = {
      {Sprintf("%v|%v|%v|%v", 42, true, "x", 0.5), "42|true|x|0.5"},
      {Sprintf("%v %v %v", 1e6, 123456.0, 1e-5), "1e+06 123456 1e-05"},
      {Sprintf("%v", 3.0), "3"},
      {Sprintf("%d|%5d|%-5d|%05d", 7, 7, 7, -7), "7|    7|7    |-0007"},
      {Sprintf("%.0f%%", 49.6), "50%"},
      {Sprintf("%.2f|%8.3f", 3.14159, 2.5), "3.14|   2.500"},
      {Sprintf("%s=%v", "err", err), "err=boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%x|%X|%#x", 255, 255, 255), "ff|FF|0xff"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%v %v", std::chrono::milliseconds(250), std::chrono::seconds(125)), "250ms 2m5s"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%.3s|%6s|%-4s|", "abcdef", "ab", "c"), "abc|    ab|c   |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"h\xC3\xA9llo \xE4\xB8\x96", "\"h\xC3\xA9llo \xE4\xB8\x96\""},  // printable non-ASCII kept
      {"\xC2\xA0", R"("\u00a0")"},                                     // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},                                 // zero-width space
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                         // private use
      {"bad\xFF", R"("bad\xff")"},                                     // invalid UTF-8 byte
      {"\xC0\xAF", R"("\xc0\xaf")"},                                   // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%q", c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("%+q", "h\xC3\xA9"), R"("h\u00e9")");
  // %q on a vector quotes each element separately inside the brackets.
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a b", "c"}), R"(["a b" "c"])");
}

TEST(GoFormat, ErrorfWrapsCause) {
  Error base = NewError("connection refused");
  // %w records the cause, so Is walks the chain through every wrapping level. The %v below formats
  // the text only and keeps no link.
  Error wrapped = Errorf("failed to read config file: %w", base);
  EXPECT_EQ(wrapped.Text(), "failed to read config file: connection refused");
  EXPECT_TRUE(wrapped.Is(base));
  Error outer = Errorf("outer: %w", wrapped);
  EXPECT_TRUE(outer.Is(base));
  // Unwrap returns the immediate cause, one level down, not the innermost error.
  EXPECT_EQ(outer.Unwrap(), wrapped);
  EXPECT_FALSE(Errorf("no cause %v", base).Is(base));
}

// Gives the base node the display text and keeps the code as its own field, so As can recover it
// after wrapping.
struct CodedError : ErrorNode {
  CodedError(std::string code) : ErrorNode("api error " + code), code(std::move(code)) {}
  std::string code;
};

TEST(GoFormat, TypedErrorsStayInspectableThroughWrapping) {
  Error e = Errorf("request failed: %w", MakeError<CodedError>("UNAUTHORIZED"));
  ASSERT_NE(e.As<CodedError>(), nullptr);
  EXPECT_EQ(e.As<CodedError>()->code, "UNAUTHORIZED");
  EXPECT_EQ(e.Text(), "request failed: api error UNAUTHORIZED");
}

TEST(Mask, Forms) {
  const std::string bullets =
      "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  // In these cases short and empty secrets get a fixed mask, and longer ones get the bullets
  // string followed by the last four characters.
  EXPECT_EQ(MaskSecretForDisplay("abcd"), "****");
  EXPECT_EQ(MaskSecretForDisplay(""), "****");
  EXPECT_EQ(MaskSecretForDisplay("gsk_123456"), bullets + "3456");
  EXPECT_EQ(MaskKeyRedacted("abcd"), "[REDACTED]");
  // A long enough key keeps its first four characters before the redaction marker; the
  // four-character key is fully redacted.
  EXPECT_EQ(MaskKeyRedacted("gsk_secret"), "gsk_...[REDACTED]");
  EXPECT_EQ(MaskKeyShort(""), "not set");
  EXPECT_EQ(MaskKeyShort("12345678"), "***");
  // Twelve characters keep four at each end; eight characters are fully hidden.
  EXPECT_EQ(MaskKeyShort("sk_123456789"), "sk_1...6789");
}

}  // namespace
}  // namespace cw
