#pragma once
#include <vector>

#include "base/json.h"

namespace cw::stt {

// A JSON array of v's elements, each converted by conv.
template <class T, class F>
OJson JsonArray(const std::vector<T>& v, F&& conv) {
  OJson a = OJson::array();
  for (auto& x : v) a.push_back(conv(x));
  return a;
}

}  // namespace cw::stt
