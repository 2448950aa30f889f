#pragma once
// Adapts typed handlers to the operation table: JSON arguments are converted to the
// handler's parameter types (a missing argument is its zero value) and results back.
// Handlers return void, a value, an Error, or Expected<value>.
#include <functional>
#include <tuple>
#include <type_traits>

#include "base/gofmt.h"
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
T ArgAt(const Json& args, size_t i, const char* op) {
  if (i >= args.size() || args[i].is_null()) return T{};
  try {
    return args[i].get<T>();
  } catch (const std::exception& e) {
    throw std::runtime_error(Sprintf("invalid argument %d: %s", i + 1, e.what()));
  }
}

template <class Tuple, size_t... I>
Tuple Decode(const Json& args, const char* op, std::index_sequence<I...>) {
  return Tuple{ArgAt<std::tuple_element_t<I, Tuple>>(args, I, op)...};
}

}  // namespace detail

template <class F>
void Bind(OperationTable& ops, const char* name, F fn) {
  using Traits = detail::Fn<F>;
  using R = typename Traits::Ret;
  using Args = typename Traits::Args;
  ops.Add(name, [fn = std::move(fn), name](const Json& args) mutable -> OpResult {
    Args decoded = detail::Decode<Args>(args, name, std::make_index_sequence<std::tuple_size_v<Args>>{});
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
