// A value that is only reachable under its own mutex: `with_lock` runs a function on it while the
// lock is held, so no caller can touch the value unlocked by mistake.
#pragma once
#include <mutex>
#include <utility>

namespace voramo {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard<Mutex> lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with_lock(F&& f) const {
    std::lock_guard<Mutex> lock(mu_);
    return std::forward<F>(f)(value_);
  }
  // A copy taken under the lock.
  T snapshot() const {
    std::lock_guard<Mutex> lock(mu_);
    return value_;
  }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace voramo
