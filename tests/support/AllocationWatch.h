#pragma once
// The largest single heap allocation the calling thread makes while a watch is open, seen through the
// sanitizers' allocator hooks: the ci build (AddressSanitizer) and the tsan build have them. A plain
// build has no hook to watch with; there available() is false and a test skips what it would measure.

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KUILE_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KUILE_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef KUILE_ALLOCATION_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace kuile::test {

class AllocationWatch {
 public:
  AllocationWatch() {
    if (available()) watching() = this;
  }
  ~AllocationWatch() {
    if (watching() == this) watching() = nullptr;
  }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // Whether allocations can be watched in this build (the hooks are installed on the first ask).
  static bool available() {
#ifdef KUILE_ALLOCATION_HOOKS
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    return installed;
#else
    return false;
#endif
  }

  // The largest allocation since the watch opened, in bytes.
  std::size_t largest() const { return largest_; }

 private:
  // Constant-initialised, so the hook may read it from any allocation, the first of a thread too.
  static AllocationWatch*& watching() {
    static thread_local AllocationWatch* watch = nullptr;
    return watch;
  }
#ifdef KUILE_ALLOCATION_HOOKS
  static void onMalloc(const volatile void*, std::size_t size) {
    if (AllocationWatch* w = watching()) w->largest_ = std::max(w->largest_, size);
  }
  static void onFree(const volatile void*) {}
#endif

  std::size_t largest_ = 0;
};

}  // namespace kuile::test
