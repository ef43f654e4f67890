#pragma once
// View animations in blocks: begin with an id and a context, set a duration and a delegate with
// its did-stop callback, commit. The model moves nothing on screen; what it keeps is the timing:
// the did-stop callback runs on the main queue once the duration has passed on the platform clock
// (immediately posted for a zero duration), if the delegate is still alive. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class ViewAnimation {
 public:
  using DidStop = std::function<void(const std::optional<std::string>& animationID, bool finished, void* context)>;

  static void beginAnimations(std::optional<std::string> animationID, void* context);
  static void setAnimationDuration(double seconds);
  // Held weakly: a delegate gone by the time the animation stops is not called.
  static void setAnimationDelegate(std::weak_ptr<void> delegate);
  static void setAnimationDidStopSelector(DidStop didStop);
  // Ends the innermost open block; commits without a begin are ignored.
  static void commitAnimations();

  // Animations committed and not yet stopped.
  static std::size_t runningCount();
};

}  // namespace platform
