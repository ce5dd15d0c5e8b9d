// A callable run when a scope ends.
#pragma once

#include <utility>

namespace vetra::base {

// Runs fn once when it goes out of scope, however the scope is left: for
// undoing a step on every way out of a function (removing a temporary file,
// releasing a derived context). fn must not throw.
//
//   base::ScopeExit removeTmp([&] { ::unlink(tmp.c_str()); });
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace vetra::base
