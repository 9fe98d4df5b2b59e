// An intrusive strong reference to a heap object (scopes, functions held natively): retains on
// copy, releases on destruction.
#ifndef MEASUREMENT_SCRIPT_APMPREF_H_
#define MEASUREMENT_SCRIPT_APMPREF_H_

#include <utility>

template <class T>
class APMPRef {
 public:
  APMPRef() = default;
  APMPRef(T* p) : p_(p) {  // NOLINT(google-explicit-constructor)
    if (p_) p_->retain();
  }
  APMPRef(const APMPRef& o) : APMPRef(o.p_) {}
  APMPRef(APMPRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  APMPRef& operator=(APMPRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~APMPRef() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

#endif  // MEASUREMENT_SCRIPT_APMPREF_H_
