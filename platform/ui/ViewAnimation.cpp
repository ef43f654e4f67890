#include "platform/ui/ViewAnimation.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform {
namespace {

struct Block {
  std::optional<std::string> id;
  void* context = nullptr;
  double duration = 0.2;  // the system's default
  std::weak_ptr<void> delegate;
  bool hasDelegate = false;
  ViewAnimation::DidStop didStop;
};

std::vector<Block>& blocks() {
  static std::vector<Block> b;  // main thread only
  return b;
}

std::atomic<std::size_t>& running() {
  static std::atomic<std::size_t> n{0};
  return n;
}

}  // namespace

void ViewAnimation::beginAnimations(std::optional<std::string> animationID, void* context) {
  Block b;
  b.id = std::move(animationID);
  b.context = context;
  blocks().push_back(std::move(b));
}

void ViewAnimation::setAnimationDuration(double seconds) {
  if (!blocks().empty()) blocks().back().duration = seconds > 0 ? seconds : 0;
}

void ViewAnimation::setAnimationDelegate(std::weak_ptr<void> delegate) {
  if (blocks().empty()) return;
  blocks().back().delegate = std::move(delegate);
  blocks().back().hasDelegate = true;
}

void ViewAnimation::setAnimationDidStopSelector(DidStop didStop) {
  if (!blocks().empty()) blocks().back().didStop = std::move(didStop);
}

void ViewAnimation::commitAnimations() {
  if (blocks().empty()) return;
  Block b = std::move(blocks().back());
  blocks().pop_back();
  ++running();
  const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(b.duration));
  DispatchQueue::main()->after(delay, [b = std::move(b)] {
    --running();
    if (!b.hasDelegate || !b.didStop) return;
    if (!b.delegate.lock()) return;
    b.didStop(b.id, true, b.context);
  });
}

std::size_t ViewAnimation::runningCount() { return running(); }

}  // namespace platform
