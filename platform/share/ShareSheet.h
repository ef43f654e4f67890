#pragma once
// The sharing package's share sheet and direct shares: content records (with an image attachment
// fetched from a URL, bounded in size and time), sheet items, authorisation and share options, the
// presentation container, and the result states a share reports. Each target shares through a
// handler its bridge registers; a target without one answers "not installed". In the headless
// engine the sheet is a model that tests and the console press. Main thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/share/SharePackage.h"

namespace platform {

class UrlConnection;
class View;

enum ShareResponseState : int {
  ShareResponseStateBegan = 0,
  ShareResponseStateSuccess = 1,
  ShareResponseStateFail = 2,
  ShareResponseStateCancel = 3,
};

enum ShareMediaType : int { ShareMediaTypeText = 0, ShareMediaTypeImage = 1, ShareMediaTypeNews = 2 };

// Arrow direction of a pop-over on a tablet.
inline constexpr int kShareArrowDirectionUp = 1;

struct ShareError {
  int code = 0;
  std::string description;
};
// Codes the package itself reports.
inline constexpr int kShareErrorNotInstalled = -22003;
inline constexpr int kShareErrorNotConnected = -22001;

// A picture to share, named by URL and fetched once. A URL that is missing, not http(s) or file,
// too large or too slow gives no picture.
class ShareImageAttachment : public std::enable_shared_from_this<ShareImageAttachment> {
 public:
  static constexpr std::size_t kMaxBytes = 4u * 1024 * 1024;
  static constexpr double kTimeoutSeconds = 15;
  static std::shared_ptr<ShareImageAttachment> withUrl(std::optional<std::string> url);

  const std::optional<std::string>& url() const { return url_; }
  // The picture's bytes; empty when the fetch failed. Fetches (waiting for it) when not yet done.
  const std::optional<std::vector<uint8_t>>& data();
  // Fetches in the background, then runs `ready` on the main queue; at once when already fetched.
  // data() then answers without waiting. Main thread.
  void load(std::function<void()> ready);

 private:
  std::optional<std::string> url_;
  bool fetched_ = false;
  std::optional<std::vector<uint8_t>> data_;
  std::shared_ptr<UrlConnection> loading_;
  std::vector<std::function<void()>> ready_;
};

struct ShareContent {
  std::optional<std::string> text;
  std::optional<std::string> defaultText;
  std::shared_ptr<ShareImageAttachment> image;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> description;
  int mediaType = ShareMediaTypeText;
};

struct ShareSheetItem {
  std::string title;
  std::string icon;                               // picture file name of the app bundle
  std::optional<std::filesystem::path> iconPath;  // where it was found, if it was
  std::function<void()> action;
};

struct ShareAuthOptions {
  bool autoAuth = true;
  bool allowCallback = true;
  int authViewStyle = 0;
  std::shared_ptr<ShareViewDelegate> viewDelegate;
  std::shared_ptr<ShareViewDelegate> authManagerViewDelegate;
};

struct ShareOptions {
  std::optional<std::string> title;
  std::vector<int> oneKeyShareList;
  bool messengerButtonHidden = false;
  bool chatConversationButtonHidden = false;
  bool chatTimelineButtonHidden = false;
  bool showKeyboardOnAppear = false;
  std::shared_ptr<ShareViewDelegate> shareViewDelegate;
  std::shared_ptr<ShareViewDelegate> friendsViewDelegate;
  std::shared_ptr<void> picViewerDelegate;
};

// Where the sheet pops over on a tablet.
struct ShareContainer {
  std::weak_ptr<View> anchorView;
  int arrowDirection = 0;
};

using ShareResult =
    std::function<void(int type, ShareResponseState state, const std::optional<ShareError>& error, bool end)>;

// What a target's handler reports back when it is done.
using ShareDone = std::function<void(ShareResponseState state, std::optional<ShareError> error)>;
using ShareHandler = std::function<void(const ShareContent& content, ShareDone done)>;

struct ShareSheet {
  std::vector<ShareSheetItem> items;
  std::shared_ptr<ShareContent> content;
  bool inContainer = false;
  bool statusBarTips = false;
  ShareAuthOptions authOptions;
  ShareOptions shareOptions;
  ShareResult result;
};

class ShareService {
 public:
  static ShareService& shared();
  static void resetForTesting();

  const std::shared_ptr<ShareContainer>& container() const { return container_; }
  // The package's display name of a target, "" for an unknown number.
  static std::string nameForType(int type);
  static std::vector<int> defaultOneKeyShareList();

  void setShareHandler(int type, ShareHandler handler);
  // Shares `content` straight to `type` once its picture is fetched (in the background); `result`
  // hears the target's answer once.
  void shareContent(int type, const ShareContent& content, bool statusBarTips, ShareResult result);
  // Direct shares still fetching their picture.
  std::size_t picturesLoading() const { return *picturesLoading_; }

  // Shows the sheet (replacing one on screen, which is cancelled).
  void showShareActionSheet(ShareContainer* container, std::vector<ShareSheetItem> items,
                            std::shared_ptr<ShareContent> content, bool statusBarTips, ShareAuthOptions authOptions,
                            ShareOptions shareOptions, ShareResult result);
  const std::optional<ShareSheet>& currentSheet() const { return sheet_; }
  // As if the user chose item `index`: the sheet goes away, then the item's action runs. False when
  // no sheet is on screen or the index is out of range.
  bool pressSheetItem(std::size_t index);
  // As if the user cancelled the sheet.
  void cancelSheet();

  // A desktop puts the sheet on its screen; nullopt: the sheet lives only here.
  struct Presenter {
    std::function<void(const ShareSheet&)> present;
    std::function<void()> withdraw;
  };
  void setPresenter(std::optional<Presenter> presenter) { presenter_ = std::move(presenter); }

 private:
  void withdraw();
  std::shared_ptr<ShareContainer> container_ = std::make_shared<ShareContainer>();
  std::map<int, ShareHandler> handlers_;
  std::shared_ptr<std::size_t> picturesLoading_ = std::make_shared<std::size_t>(0);
  std::optional<ShareSheet> sheet_;
  std::optional<Presenter> presenter_;
};

}  // namespace platform
