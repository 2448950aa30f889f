#pragma once
// Adapts typed handlers to the operation table: JSON arguments are converted to the
// handler's parameter types (a missing or null argument is its zero value) and results back.
// Handlers return void, a value, an Error, or Expected<value>.
//
// An argument that does not fit its parameter is refused before the handler runs, with its
// position and the expected type: a number out of the type's range or with a fraction for
// an integer, the wrong kind of value, or a record whose fields do not survive conversion
// (a field of the wrong kind or out of range). Handlers keep their own clamping.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "shell/shell.h"

namespace cw::shell {
namespace detail {

template <class T>
struct Fn : Fn<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<Expected<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The expected type as the page's author would name it.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return Sprintf("integer from %d to %d", static_cast<long long>(std::numeric_limits<T>::min()),
                   static_cast<unsigned long long>(std::numeric_limits<T>::max()));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::is_same_v<T, float> ? "number within single precision" : "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "list of " + TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

// Whether a JSON number is exactly representable in the integral type T.
template <class T>
bool FitsInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return x >= 0 && static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    } else {
      return x >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
             x <= static_cast<int64_t>(std::numeric_limits<T>::max());
    }
  }
  if (v.is_number_float()) {
    // A whole number written with an exponent ("1e3") is accepted when it fits.
    double d = v.get<double>();
    return std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
           d <= static_cast<double>(std::numeric_limits<T>::max()) &&
           // the top of 64-bit ranges is not a double: stay strictly below it
           (sizeof(T) < 8 || d < static_cast<double>(std::numeric_limits<T>::max()));
  }
  return false;
}

// Whether what a record decoded to says the same as what the page sent: every field the
// record has must carry the value that was sent (same kind; numbers equal, floats within
// single-precision rounding). Fields the record does not know are ignored.
inline bool SameMeaning(const Json& sent, const Json& kept) {
  if (sent.is_null()) return true;  // a missing value: the field's zero value
  if (sent.is_number() && kept.is_number()) {
    if (sent.is_number_float() || kept.is_number_float()) {
      double a = sent.get<double>(), b = kept.get<double>();
      if (!std::isfinite(b)) return false;
      return a == b || std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b));
    }
    return sent == kept;
  }
  if (sent.type() != kept.type()) return false;
  if (sent.is_object()) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      auto s = sent.find(it.key());
      if (s != sent.end() && !SameMeaning(*s, it.value())) return false;
    }
    return true;
  }
  if (sent.is_array()) {
    if (sent.size() != kept.size()) return false;
    for (size_t i = 0; i < sent.size(); ++i)
      if (!SameMeaning(sent[i], kept[i])) return false;
    return true;
  }
  return sent == kept;
}

[[noreturn]] inline void Refuse(size_t i, const std::string& expected) {
  throw std::invalid_argument(Sprintf("invalid argument %d: expected %s", i + 1, expected));
}

template <class T>
T Convert(const Json& v, size_t i) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) Refuse(i, TypeName<T>());
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!FitsInteger<T>(v)) Refuse(i, TypeName<T>());
    if (v.is_number_float()) return static_cast<T>(v.get<double>());
    return v.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) Refuse(i, TypeName<T>());
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      Refuse(i, TypeName<T>());
    return static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) Refuse(i, TypeName<T>());
    return v.get<std::string>();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) Refuse(i, TypeName<T>());
    T out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Convert<typename T::value_type>(e, i));
    return out;
  } else {
    T out{};
    try {
      out = v.get<T>();
    } catch (const std::exception&) {
      Refuse(i, TypeName<T>());
    }
    if (!SameMeaning(v, Json(out))) Refuse(i, TypeName<T>());
    return out;
  }
}

template <class T>
T ArgAt(const Json& args, size_t i) {
  if (i >= args.size() || args[i].is_null()) return T{};
  return Convert<T>(args[i], i);
}

template <class Tuple, size_t... I>
Tuple Decode(const Json& args, std::index_sequence<I...>) {
  return Tuple{ArgAt<std::tuple_element_t<I, Tuple>>(args, I)...};
}

}  // namespace detail

// What a JSON-typed argument must look like, given as an example value: a string, a
// boolean, an integer or a real (any number) stands for its kind; an object lists the
// fields that must have that shape when present; an array holds the shape of every
// element. A null example accepts anything.
Error CheckShape(const Json& value, const Json& example);

template <class F>
void Bind(OperationTable& ops, const char* name, F fn, std::vector<Json> shapes = {}) {
  using Traits = detail::Fn<F>;
  using R = typename Traits::Ret;
  using Args = typename Traits::Args;
  ops.Add(name, [fn = std::move(fn), shapes = std::move(shapes)](const Json& args) mutable -> OpResult {
    for (size_t i = 0; i < shapes.size() && i < args.size(); ++i) {
      if (args[i].is_null()) continue;
      if (Error e = CheckShape(args[i], shapes[i])) return Fail(Errorf("invalid argument %d: %v", i + 1, e));
    }
    Args decoded;
    try {
      decoded = detail::Decode<Args>(args, std::make_index_sequence<std::tuple_size_v<Args>>{});
    } catch (const std::invalid_argument& e) {
      return Fail(NewError(e.what()));
    }
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(decoded));
      return Json();
    } else if constexpr (std::is_same_v<R, Error>) {
      Error e = std::apply(fn, std::move(decoded));
      if (e) return Fail(e);
      return Json();
    } else if constexpr (detail::IsExpected<R>::value) {
      R r = std::apply(fn, std::move(decoded));
      if (!r) return Fail(r.error());
      if constexpr (std::is_void_v<typename R::value_type>) return Json();
      else return Json(*r);
    } else {
      return Json(std::apply(fn, std::move(decoded)));
    }
  });
}

}  // namespace cw::shell
