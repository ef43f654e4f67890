#pragma once
// While it lives, the calling thread meets file modes as their owner would: root gives up the right
// to read, write and enter what a mode forbids (the processes it forks inherit that), so a file of
// mode 0200 is unreadable and a folder of mode 0 cannot be entered. Tests run as root in CI; as
// another user it does nothing, and the modes already hold. Only the calling thread changes.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kuile::test {

class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutReadOverride() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  // Whether modes now hold for this thread (not root, or root without the override).
  bool holds() const { return lowered_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

}  // namespace kuile::test
