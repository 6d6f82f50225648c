// Clean-up on every path out of a scope, error included.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <utility>

namespace kanpr {

// Runs `fn` when the scope ends. On the way out of an error its own failure is
// dropped (the error already under way is the one to report); on a normal
// exit its failure propagates, as a `with` block's would.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)), pending_(std::uncaught_exceptions()) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() noexcept(false) {
    if (std::uncaught_exceptions() == pending_) {
      fn_();
      return;
    }
    try {
      fn_();
    } catch (...) {
    }
  }

 private:
  F fn_;
  int pending_;
};

// Calls obj.close() when the scope ends (a file, a picture, a connection):
//   auto closer = kanpr::closing(file);
inline auto closing(nanobind::handle obj) {
  return ScopeExit([obj = nanobind::borrow(obj)] { obj.attr("close")(); });
}

}  // namespace kanpr
