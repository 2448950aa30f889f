#pragma once
// Error values in the style the rest of the program relies on: a text, an optional
// wrapped cause (unwrapped like a chain), and typed nodes that callers can inspect.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace cw {

class Error;

// One link of an error chain. Typed errors derive from it and are found with Error::As.
struct ErrorNode {
  ErrorNode() = default;
  explicit ErrorNode(std::string t) : text(std::move(t)) {}
  virtual ~ErrorNode() = default;
  std::string text;
  std::shared_ptr<const ErrorNode> cause;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorNode> n) : node_(std::move(n)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full text ("<nil>" for no error, like Go's %v of a nil error).
  const std::string& Text() const;
  Error Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

  // True when target's node is this error or one of its causes (sentinel comparison).
  bool Is(const Error& target) const;
  // The first node of the chain that is a T, or nullptr.
  template <class T>
  const T* As() const {
    for (auto n = node_.get(); n; n = n->cause.get())
      if (auto t = dynamic_cast<const T*>(n)) return t;
    return nullptr;
  }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

Error NewError(std::string text);
// Wraps cause: text becomes "<prefix>: <cause text>"; cause stays reachable.
Error WrapError(std::string_view prefix, const Error& cause);
// Makes an error of a typed node (e.g. an API error carrying a code).
template <class T, class... A>
Error MakeError(A&&... a) {
  return Error(std::make_shared<T>(std::forward<A>(a)...));
}

// Result of an operation that yields a value or fails.
template <class T>
using Expected = std::expected<T, Error>;
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace cw
