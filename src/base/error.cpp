/*
 * Implements error text, chain matching by node identity, and the constructors for plain and
 * wrapped errors.
 */
#include "base/error.h"

namespace cw {

const std::string& Error::Text() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

// Matching is by node pointer, not text, so two NewError calls with the same text never match. A
// nil target matches only a nil error.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (auto n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

Error NewError(std::string text) { return Error(std::make_shared<ErrorNode>(std::move(text))); }

Error WrapError(std::string_view prefix, const Error& cause) {
  auto n = std::make_shared<ErrorNode>(std::string(prefix) + ": " + cause.Text());
  n->cause = cause.shared();
  return Error(n);
}

}  // namespace cw
