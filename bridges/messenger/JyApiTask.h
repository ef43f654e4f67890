#pragma once
// The messenger bridge's small network tasks. They run on the main queue one at a time: the running
// task holds one process-wide slot, changed only by compare-and-swap. A task that finds the slot
// taken waits for it (its share is not lost) and runs when the slot is given back.
//
//   JyApiTaskDownloadURLObjectPreviewData  fetch a link's preview picture, send the message again
//   JyApiTaskUploadURLObjectPreviewData    (nothing makes it) thumbnail upload, then send again
//   JyApiTaskGetJyUinOnlineStatues         ask the online-status service about account numbers
//
// Lifetime: a task lives while its queued start, its pending time-out or its running exchange holds
// it; callbacks hold it for their own duration, so it may end inside one safely.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiObject.h"
#include "openplatform/net/VornexRequest.h"
#include "platform/image/Image.h"
#include "platform/net/HttpClient.h"

namespace jyapi {

class JyApiTask : public std::enable_shared_from_this<JyApiTask> {
 public:
  static constexpr double kPreviewTimeoutSeconds = 5.0;
  virtual ~JyApiTask();
  void cancel() {}
  // Queues internalMain on the main queue (never runs it in place).
  void postOnMainThread();
  // The task holding the slot, if any.
  static const JyApiTask* runningTask();
  static size_t waitingCount();
  static void resetForTesting();

 protected:
  void internalMain();
  virtual void main() = 0;
  // Gives the slot back (when this task holds it) and starts the next waiting task.
  void releaseSlot();
};

class JyApiTaskDownloadURLObjectPreviewData : public JyApiTask {
 public:
  static std::shared_ptr<JyApiTaskDownloadURLObjectPreviewData> make(std::shared_ptr<JyApiMessage> message);
  ~JyApiTaskDownloadURLObjectPreviewData() override;
  std::shared_ptr<JyApiMessage> urlMsg;
  std::shared_ptr<openplatform::VornexRequest> request;

 protected:
  void main() override;
  void onTimeout();
  void resendShareMessage();
  void dropRequest();
  std::shared_ptr<openplatform::VornexRequestDelegate> delegate_;
};

class JyApiTaskUploadURLObjectPreviewData : public JyApiTaskDownloadURLObjectPreviewData {
 public:
  static std::shared_ptr<JyApiTaskUploadURLObjectPreviewData> make(std::shared_ptr<JyApiMessage> message);

 protected:
  void main() override;
};

class JyApiTaskGetJyUinOnlineStatues : public JyApiTask {
 public:
  static constexpr size_t kMaxReplyBytes = 1024 * 1024;
  static std::shared_ptr<JyApiTaskGetJyUinOnlineStatues> make(std::vector<std::string> uins,
                                                              std::weak_ptr<JyApiInterfaceDelegate> delegate);
  ~JyApiTaskGetJyUinOnlineStatues() override;
  std::vector<std::string> JyUins;
  std::weak_ptr<JyApiInterfaceDelegate> delegate;

 protected:
  void main() override;
  void finished();
  std::optional<std::vector<uint8_t>> stringData;
  std::shared_ptr<platform::HttpConnection> connection;
};

// Scales a picture so its shorter side fits the box, centred in a context no larger than the box;
// the picture itself when it already fits; nullopt for no picture or a negative box.
std::optional<platform::Image> UIImageScaleSizeToFill(const std::optional<platform::Image>& image, float width,
                                                      float height);

}  // namespace jyapi
