#pragma once
// Helpers the open-platform library and the messenger bridge share: the common request
// parameters, device model and system version, the app's URL-scheme test, the query builder,
// the scrambling of the access token on the browser road, random keys and a sequence counter;
// plus the text helpers of the login view kit (trim, escape, query parsing).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <memory>
#include <vector>

#include "openplatform/net/RequestParams.h"
#include "platform/plist/PlistValue.h"
#include "platform/ui/Geometry.h"

namespace platform {
class ViewController;
class Window;
}  // namespace platform

namespace openplatform {

inline constexpr std::string_view kSDKInfoKeySDKV = "sdkv";
inline constexpr std::string_view kSDKInfoKeySDKP = "sdkp";
inline constexpr std::string_view kSDKInfoKeyStatusOS = "status_os";
inline constexpr std::string_view kSDKInfoKeyStatusMachine = "status_machine";
inline constexpr std::string_view kSDKInfoKeyStatusVersion = "status_version";
inline constexpr std::string_view kSDKInfoSDKVersion = "2.3";
inline constexpr std::string_view kSDKInfoSDKPlatform = "i";

class VkpApiTool {
 public:
  // "sdkv", "sdkp", "status_os", "status_machine", "status_version", in that order.
  static Params SDKInfo();
  // The device's hardware model name; "i386" when it is empty.
  static std::string VkpOSDKdeviceMachine();
  // The system version text's leading number ("7.0.4" -> 7.0).
  static float systemVersion();
  // Whether the app's URL types list exactly this scheme.
  static bool isRegistSchemeInfoPlistFile(const std::optional<std::string>& scheme);
  // base, then "?" and key=value pairs joined by "&" (values escaped, keys as they are); an empty
  // dictionary gives the base unchanged; nullopt for no base. A value that cannot be escaped
  // (not UTF-8) leaves nothing after its "="; values that are no texts are skipped.
  static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base, const Params& params);

  // Browser-road token scrambling with a hexadecimal key (see the .cpp for the rule).
  static std::optional<std::string> decodeAccessToken(const std::optional<std::string>& token, std::string_view key);
  static std::optional<std::string> encryAccessToken(const std::optional<std::string>& token, std::string_view key);
  // The byte value of a two-character hexadecimal text; 0 unless it has exactly two characters.
  static uint8_t NSString16toNSNumber(std::string_view text);
  // 16 random lower-case hexadecimal characters from the secure generator; nullopt when it fails.
  static std::optional<std::string> random16Str();
  // A process-wide counter: "1", "2", ... as decimal text.
  static std::string seq();

  // The app's resource settings: the information dictionary's "vornexSDKResource" entry when it
  // is a dictionary, else nullopt.
  static std::optional<platform::PlistValue::Dictionary> getAppDefinePath();

  // Slide every application window, except the system's text-effects and alert windows and those
  // in `leaveAlone`, one screen width to the right (out) or to the left (in); animated over
  // 0.3 s when `animation` is set, else at once.
  static void MoveAllWindowOutOfScreen(const std::vector<std::shared_ptr<platform::Window>>& leaveAlone,
                                       bool animation);
  static void MoveAllWindowIntoScreen(const std::vector<std::shared_ptr<platform::Window>>& leaveAlone, bool animation);
  // One view animation block named `name` with `context` lasting `seconds`; the window's frame
  // becomes `rect` inside it when `animationId` is 0 and stays as it is otherwise.
  static void MoveWindowAnimation(const std::shared_ptr<platform::Window>& window, int animationId, platform::Rect rect,
                                  double seconds, std::optional<std::string> name, void* context);
  // The controller on top in `window` (the key window when null): its root controller, or the
  // top of the root's navigation stack; null when there is none.
  static std::shared_ptr<platform::ViewController> topViewController(const std::shared_ptr<platform::Window>& window);
};

// Text helpers (the URL category of the login view kit).
std::string trim(std::string_view text);
// Escaped once with "!*'();:@&=+$,/?%#[]" in the set; nullopt for text that is not UTF-8.
std::optional<std::string> stringByEncodeUrl(std::string_view text);
// The query-style pairs after the first `separator`: split at "&", then at "="; a piece with
// exactly two parts and a non-empty key gives an entry, both unescaped. Pieces that do not
// unescape are skipped. No separator: empty.
std::map<std::string, std::string> dictionaryByParseUrlFromSeparator(std::string_view text, std::string_view separator);

}  // namespace openplatform
