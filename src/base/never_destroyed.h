#pragma once
// An object of static storage that is built once and never destroyed.
//
// The program's threads (a background task, a daemon connection, a session
// reader, an HTTP worker) may still be running while the program ends. The
// program ends without running exit handlers (core/program_end.h), but
// whatever else links the library and returns from its main (a test program,
// a fixture) runs the destructors of objects of static storage at that
// moment, and an object a thread still uses would be freed under it. So every
// such object is either trivially destructible or held in a NeverDestroyed,
// whose own destructor is trivial: the object it holds stays until the
// process is gone.
//
//   const RE2& pattern() {
//     static const NeverDestroyed<RE2> re(R"(\d+)");
//     return *re;
//   }

#include <new>
#include <type_traits>
#include <utility>

namespace qh {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace never_destroyed_detail {
struct WithDestructor {
  ~WithDestructor();
};
static_assert(std::is_trivially_destructible_v<NeverDestroyed<WithDestructor>>);
}  // namespace never_destroyed_detail

}  // namespace qh
