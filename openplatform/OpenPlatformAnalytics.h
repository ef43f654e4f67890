#pragma once
// What the action reports need of the open-platform analytics build: its settings, its start and
// two kinds of events. The analytics library installs its implementation; until it does, calls go
// to a recorder that does nothing but remember them (tests read it).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace openplatform {

class OpenPlatformAnalytics {
 public:
  virtual ~OpenPlatformAnalytics() = default;
  // Kwd4YdzConfig
  virtual void setSendPeriodMinutes(int minutes) = 0;
  virtual void setReportStrategy(int strategy) = 0;
  virtual void setChannel(const std::string& channel) = 0;
  virtual void setStatEnable(bool enable) = 0;
  // Kwd4Ydz
  virtual void startWithAppkey(const std::string& appKey) = 0;
  virtual void trackCustomEvent(const std::string& eventId, const std::vector<std::string>& args) = 0;
  virtual void reportJy(const std::string& account) = 0;

  // The installed build (never null).
  static std::shared_ptr<OpenPlatformAnalytics> current();
  // Installs a build; nullptr goes back to the recorder.
  static void install(std::shared_ptr<OpenPlatformAnalytics> analytics);
};

// Remembers each call as one line ("start Iydz1101234567", "event requireApi share/add_share").
class RecordingOpenPlatformAnalytics : public OpenPlatformAnalytics {
 public:
  void setSendPeriodMinutes(int minutes) override;
  void setReportStrategy(int strategy) override;
  void setChannel(const std::string& channel) override;
  void setStatEnable(bool enable) override;
  void startWithAppkey(const std::string& appKey) override;
  void trackCustomEvent(const std::string& eventId, const std::vector<std::string>& args) override;
  void reportJy(const std::string& account) override;

  std::vector<std::string> calls() const;
  void clear();

 private:
  void add(std::string line);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace openplatform
