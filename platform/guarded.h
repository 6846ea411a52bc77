// A value that is only reachable under its own mutex: `with_lock` runs a function on it while the
// lock is held, so no caller can touch the value unlocked by mistake.
#pragma once
#include <chrono>
#include <condition_variable>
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

  // Waits on `cv` (notified by whoever changes the value) until `ready(value)` holds, then runs
  // `f` on the value, still under the lock.
  template <class Ready, class F>
  decltype(auto) wait(std::condition_variable& cv, Ready ready, F&& f) {
    std::unique_lock<std::mutex> lock(mu_);
    cv.wait(lock, [&] { return ready(value_); });
    return std::forward<F>(f)(value_);
  }
  // The same with a deadline: whether `ready(value)` held in time.
  template <class Ready, class Clock, class Duration>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline, Ready ready) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv.wait_until(lock, deadline, [&] { return ready(value_); });
  }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace voramo
