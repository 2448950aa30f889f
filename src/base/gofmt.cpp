/*
 * Reproduces Go's fmt formatting for the kinds of value an FmtArg can hold. Format walks the
 * format string, parses flags, width and precision, and passes each argument to FormatOne.
 * FormatOne dispatches on verb and held type to the integer, float or string formatter, and each
 * of these finishes with Pad. Mismatches produce Go-style markers such as %!d(string=x),
 * %!d(MISSING) or %!(EXTRA ...) instead of failing. Quoting decodes UTF-8 itself, floats use the
 * shortest round-tripping digits, and ErrorfArgs keeps the first %w error as the cause.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace cw {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // A lead byte of the form 110xxxxx, 1110xxxx or 11110xxx starts a 2-, 3- or 4-byte sequence, and
  // every following byte must be 10xxxxxx. Each failure reports length 1, so callers step over
  // exactly one bad byte. Example: 0xC0 0x80 decodes to 0, which is rejected below as overlong.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  int n = 0;
  int32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    *len = 1;
    return -1;
  }
  if (i + n > s.size()) {
    *len = 1;
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *len = 1;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and out-of-range values are invalid, as in Go.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    *len = 1;
    return -1;
  }
  *len = n;
  return cp;
}

// The byte layout is chosen by the size of cp. Example: 0xE9 is below 0x800, so it becomes 0xC3
// 0xA9.
void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Go's unicode.IsPrint approximated by the ranges that matter in practice: controls,
// separators other than the ASCII space, format characters, private use and noncharacters
// are not printable.
bool IsPrint(int32_t r) {
  // ASCII and the C1 controls are settled before the range table is scanned.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  static const int32_t ranges[][2] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (auto& rg : ranges)
    if (r >= rg[0] && r <= rg[1]) return false;
  // Any code point whose low 16 bits are FFFE or FFFF is a noncharacter in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string Quote(std::string_view s, bool ascii_only) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      out += "\\x";
      out += hex[static_cast<unsigned char>(s[i]) >> 4];
      out += hex[static_cast<unsigned char>(s[i]) & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (IsPrint(r) && (!ascii_only || r < 0x80)) {
      AppendRune(out, static_cast<uint32_t>(r));
    } else if (r < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Each invalid byte counts as one rune, matching how DecodeRune steps through it.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// Shortest decimal digits and exponent of a finite non-zero |d| (d = 0.DIGITS × 10^(exp+1)).
void ShortestDigits(double d, std::string* digits, int* exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sv(buf, res.ptr - buf);
  auto e = sv.find('e');
  std::string mant(sv.substr(0, e));
  digits->clear();
  for (char c : mant)
    if (c != '.') *digits += c;
  *exp = std::atoi(std::string(sv.substr(e + 1)).c_str());
}

// The exponent form is used when exp < -4 or exp >= eprec, and the exponent always has at least
// two digits. Examples with eprec 6: 1234.5 gives "1234.5", 100 gives "100", 0.0001 gives
// "0.0001", 0.00001 gives "1e-05", 1e6 gives "1e+06".
std::string FormatShortest(double d, int eprec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(d, &digits, &exp);
  std::string out = d < 0 ? "-" : "";
  int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

// A width or precision of -1 means none was given.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Width is counted in runes, not bytes. Zero padding applies only to numbers and goes after the
// sign. Example: "-42" with %06d gives "-00042".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = sp.width - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// The switch maps the variant index to a Go type name, so it depends on the order of FmtArg's
// alternatives. Any index past 8 reports []int.
std::string TypeName(const FmtArg& a) {
  switch (a.value().index()) {
    case 0:
      return "<nil>";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
      return "string";
    case 6:
      return "*errors.errorString";
    case 7:
      return "time.Duration";
    case 8:
      return "[]string";
    default:
      return "[]int";
  }
}

// Negating through uint64 gives the magnitude even for the most negative int64, and the sign is
// attached afterwards. Example: -255 with %#x gives "-0xff". A precision pads the digits and turns
// off the 0 flag, as Go does.
std::string FormatInt(const FmtArg& a, char verb, const Spec& sp) {
  bool neg = false;
  uint64_t u = 0;
  if (auto p = std::get_if<int64_t>(&a.value())) {
    neg = *p < 0;
    u = neg ? 0 - static_cast<uint64_t>(*p) : static_cast<uint64_t>(*p);
  } else if (auto q = std::get_if<uint64_t>(&a.value())) {
    u = *q;
  } else if (auto du = std::get_if<GoDuration>(&a.value())) {
    int64_t v = du->count();
    neg = v < 0;
    u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
  char buf[72];
  int base = (verb == 'x' || verb == 'X') ? 16 : (verb == 'o') ? 8 : (verb == 'b') ? 2 : 10;
  auto res = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, res.ptr);
  if (verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) digits.insert(0, sp.prec - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, verb == 'X' ? "0X" : "0x");
  std::string s = neg ? "-" + digits : (sp.plus ? "+" + digits : (sp.space ? " " + digits : digits));
  return Pad(s, sp, sp.prec < 0);
}

// NaN and infinities are never zero-padded. %v, and %g without a precision, use the shortest
// digits. Other cases go through printf with a default precision of 6.
std::string FormatFloat(double d, char verb, const Spec& sp) {
  std::string s;
  if (std::isnan(d) || std::isinf(d)) {
    s = std::isnan(d) ? "NaN" : (d > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf");
    Spec nz = sp;
    nz.zero = false;
    return Pad(s, nz, false);
  }
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    s = FormatShortest(d, 6);
  } else {
    char fmtbuf[16];
    char conv = verb == 'v' ? 'g' : verb;
    int prec = sp.prec < 0 ? 6 : sp.prec;
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, conv);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, d);
    s = buf;
  }
  if (sp.plus && s[0] != '-') s = "+" + s;
  else if (sp.space && s[0] != '-') s = " " + s;
  return Pad(s, sp, true);
}

// Precision truncates to that many runes before quoting or hex encoding. %+q quotes ASCII-only. %x
// encodes bytes, so "hi" gives "6869". The 0 flag is ignored for strings.
std::string FormatString(const std::string& str, char verb, const Spec& sp) {
  std::string s = str;
  if (sp.prec >= 0) {
    size_t i = 0, n = 0;
    while (i < s.size() && n < static_cast<size_t>(sp.prec)) {
      size_t len = 1;
      DecodeRune(s, i, &len);
      i += len;
      ++n;
    }
    s.resize(i);
  }
  if (verb == 'q') s = sp.plus ? GoQuoteASCII(s) : GoQuote(s);
  else if (verb == 'x' || verb == 'X') {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* h = verb == 'x' ? lo : up;
    std::string o;
    for (unsigned char c : s) {
      o += h[c >> 4];
      o += h[c & 15];
    }
    s = o;
  }
  Spec nz = sp;
  nz.zero = false;
  return Pad(s, nz, false);
}

// %v and %w print floats by shortest digits and integers in decimal. Every other kind falls back
// to its Text, so a duration under %v prints as text but under %d prints its nanosecond count. %q
// on an integer gives a rune literal: 65 gives 'A'.
std::string FormatOne(const FmtArg& a, char verb, const Spec& sp) {
  const auto& v = a.value();
  auto bad = [&] { return std::string("%!") + verb + "(" + TypeName(a) + "=" + a.Text() + ")"; };
  switch (verb) {
    case 'v':
    case 'w':
      if (std::holds_alternative<double>(v)) return FormatFloat(std::get<double>(v), 'v', sp);
      if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v)) return FormatInt(a, 'd', sp);
      return FormatString(a.Text(), 's', sp);
    case 's':
      if (std::holds_alternative<std::string>(v) || std::holds_alternative<Error>(v) ||
          std::holds_alternative<GoDuration>(v) || std::holds_alternative<std::vector<std::string>>(v))
        return FormatString(a.Text(), 's', sp);
      return bad();
    case 'q':
      if (auto s = std::get_if<std::string>(&v)) return FormatString(*s, 'q', sp);
      if (auto e = std::get_if<Error>(&v)) return FormatString(e->Text(), 'q', sp);
      if (auto i = std::get_if<int64_t>(&v)) {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(*i));
        std::string q = GoQuote(r);
        return Pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
      }
      if (auto vs = std::get_if<std::vector<std::string>>(&v)) {
        std::string o = "[";
        for (size_t i = 0; i < vs->size(); ++i) o += (i ? " " : "") + GoQuote((*vs)[i]);
        return Pad(o + "]", sp, false);
      }
      return bad();
    case 'd':
    case 'b':
    case 'o':
      if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
          std::holds_alternative<GoDuration>(v))
        return FormatInt(a, verb, sp);
      return bad();
    case 'x':
    case 'X':
      if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v)) return FormatInt(a, verb, sp);
      if (auto s = std::get_if<std::string>(&v)) return FormatString(*s, verb, sp);
      return bad();
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (auto d = std::get_if<double>(&v)) return FormatFloat(*d, verb == 'F' ? 'f' : verb, sp);
      return bad();
    case 't':
      if (auto b = std::get_if<bool>(&v)) return FormatString(*b ? "true" : "false", 's', sp);
      return bad();
    case 'c':
      if (auto i = std::get_if<int64_t>(&v)) {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(*i));
        return Pad(r, sp, false);
      }
      return bad();
    case 'T':
      return Pad(TypeName(a), sp, false);
    default:
      return std::string("%!") + verb + "(" + TypeName(a) + "=" + a.Text() + ")";
  }
}

// The reserve is a size guess and does not limit the output.
std::string Format(std::string_view f, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // A '*' takes the value from the next argument, which is consumed even when it is not an
    // int64; in that case the target keeps its previous value. Without digits the result is -1, so
    // "%.f" ends up with precision 0.
    auto readNum = [&](int* out_n) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size()) {
          if (auto p = std::get_if<int64_t>(&args[argi].value())) *out_n = static_cast<int>(*p);
          ++argi;
        }
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') n = (n < 0 ? 0 : n * 10) + (f[i++] - '0');
      *out_n = n;
    };
    readNum(&sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      readNum(&sp.prec);
      if (sp.prec < 0) sp.prec = 0;
    }
    // A '%' at the end, or one followed only by flags and numbers, emits %!(NOVERB) and stops the
    // formatting.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only the first %w whose argument holds an Error is captured.
    if (verb == 'w' && wrapped && !*wrapped) {
      if (auto e = std::get_if<Error>(&a.value())) *wrapped = *e;
    }
    out += FormatOne(a, verb, sp);
  }
  // Unused arguments are listed as type=value. Example: Format("%5.2f|%-4d|", {3.14159, 7}) gives
  // " 3.14|7   |" with nothing extra.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + args[k].Text();
    }
    out += ")";
  }
  return out;
}

}  // namespace

// These are the plain %v texts. Slices print as [a b c] without quoting, and the same texts appear
// inside the %!verb(type=value) markers.
std::string FmtArg::Text() const {
  struct V {
    std::string operator()(FmtNil) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatShortest(d, 6); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Error& e) const { return e.Text(); }
    std::string operator()(GoDuration d) const { return GoDurationString(d); }
    std::string operator()(const std::vector<std::string>& v) const {
      std::string o = "[";
      for (size_t i = 0; i < v.size(); ++i) o += (i ? " " : "") + v[i];
      return o + "]";
    }
    std::string operator()(const std::vector<int64_t>& v) const {
      std::string o = "[";
      for (size_t i = 0; i < v.size(); ++i) o += (i ? " " : "") + std::to_string(v[i]);
      return o + "]";
    }
  };
  return std::visit(V{}, v_);
}

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  return Format(format, args, nullptr);
}

// The cause is the first %w error, or nil when there is none, so Is and As can reach it. Example:
// "read %s: %w" with "cfg" and e gives "read cfg: " plus e's text, and Is(e) is true.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  Error cause;
  std::string text = Format(format, args, &cause);
  auto n = std::make_shared<ErrorNode>(std::move(text));
  n->cause = cause.shared();
  return Error(n);
}

std::string GoQuote(std::string_view s) { return Quote(s, false); }
std::string GoQuoteASCII(std::string_view s) { return Quote(s, true); }
std::string GoFloat(double d) { return FormatShortest(d, 6); }

// The unit is chosen by magnitude: whole nanoseconds below 1000, microseconds with up to 3
// decimals, milliseconds with up to 6, and otherwise h/m/s. Examples: 1500000 ns gives "1.5ms",
// and one hour gives "1h0m0s", because minutes always appear once there are hours.
std::string GoDurationString(GoDuration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto frac = [](uint64_t val, int digits) {
    // val has `digits` fractional digits; trims trailing zeros.
    std::string s = std::to_string(val);
    // Left-padding guarantees at least one integer digit: frac(5, 9) gives "0.000000005".
    if (static_cast<int>(s.size()) <= digits) s.insert(0, digits + 1 - s.size(), '0');
    std::string ip = s.substr(0, s.size() - digits), fp = s.substr(s.size() - digits);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  std::string out;
  if (u < 1000) out = std::to_string(u) + "ns";
  else if (u < 1000000) out = frac(u, 3) + "\xC2\xB5s";
  else if (u < 1000000000) out = frac(u, 6) + "ms";
  else {
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    std::string s = frac(secs_ns, 9) + "s";
    if (hours > 0) out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + s;
    else if (mins > 0) out = std::to_string(mins) + "m" + s;
    else out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace cw
