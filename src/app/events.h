#pragma once
// Sending events to the page. Code that only needs to send events takes an EventEmitter;
// the process-wide emit function is a no-op until the program points it at the shell.
#include <functional>
#include <string>

#include "base/json.h"

namespace cw {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(const std::string& name, const Json& args) = 0;
  template <class... A>
  void EmitValues(const std::string& name, const A&... a) {
    Emit(name, Json::array({Json(a)...}));
  }
};

using EmitFunc = std::function<void(const std::string&, const Json&)>;
void SetProcessEmitFunc(EmitFunc f);
void ProcessEmit(const std::string& name, const Json& args);

// Forwards to the process-wide emit function.
class ShellEventEmitter : public EventEmitter {
 public:
  void Emit(const std::string& name, const Json& args) override { ProcessEmit(name, args); }
};

}  // namespace cw
