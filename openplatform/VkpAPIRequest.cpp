/*
 * Keeps a table of request classes by name and makes request objects from it. Registering a class
 * checks its declaration, inherits from its superclass and may derive URL path and HTTP method
 * from the class name, so superclasses must be registered first. A request looks its class up
 * again whenever a parameter is read or set, and stores values under wire keys. Its atomic state
 * moves from Idle to Loading to Answered, or to Cancelled from either of the first two, which
 * decides whether an answer still reaches the callback.
 */
#include "openplatform/VkpAPIRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "openplatform/DravoRequests.h"
#include "openplatform/net/OpenPlatformSettings.h"

namespace openplatform {
namespace {

constexpr std::string_view kRootClass = "MutableDictionary";  // the platform's mutable dictionary

// Runs the format twice: once to measure, once to write. The format may use at most two %s; the
// extra byte in the second call is the string's own terminator.
std::string format2(const char* fmt, const std::string& a, const std::string& b) {
  const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, a.c_str(), b.c_str());
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The transparent comparison lets find() search by string_view. The built-in names are kept so
// that resetForTesting knows what to leave.
struct Registry {
  std::mutex mutex;
  std::map<std::string, VkpAPIClassInfo, std::less<>> classes;
  std::vector<std::string> builtIns;
};

// Returns nothing on success, else the error text. The entry is inserted only at the end, so a
// refused class leaves the table unchanged. Callers hold the mutex, except while registry() first
// fills the table.
std::optional<std::string> setUp(Registry& reg, VkpAPIClassDescription d, VkpAPIFactory make) {
  VkpAPIClassInfo info;
  info.name = d.name;
  info.superclassName = d.superclassName;
  const VkpAPIClassInfo* super = nullptr;
  if (d.superclassName != kRootClass) {
    auto it = reg.classes.find(d.superclassName);
    if (it == reg.classes.end()) {
      return format2("Superclass[%s] of class[%s] is not set up", d.superclassName, d.name);
    }
    super = &it->second;
  }
  if (reg.classes.count(d.name)) return format2("Class[%s] is already set up%s", d.name, "");
  // 1. Accessors of the class's own "param_" properties.
  if (super) info.paramProperties = super->paramProperties;
  // The list already starts with the superclass's properties, so one entry answers for the whole
  // chain. Names without the prefix are skipped unchecked.
  for (const auto& p : d.properties) {
    if (p.name.rfind("param_", 0) != 0) continue;
    if (!p.isObject) return format2("Property[%s] in class[%s] should be declared as Object", p.name, d.name);
    if (p.hasBackingField) {
      return format2("Property[%s] in class[%s] should be declared without a backing field of its own", p.name, d.name);
    }
    info.paramProperties.push_back(p.name);
  }
  // 3. Path and method from the class name, when the superclass's name carries a prefix.
  const auto underscore = d.superclassName.find('_');
  // The superclass's name decides, not the class's own: WeiBo_baseRequest descends from
  // VkpAPIRequest, which has no underscore, and so gets no path. WeiBo_add_pic_t_POST under
  // WeiBo_add_t_POST has prefix "WeiBo_" and suffix "_POST", which leaves path "add_pic_t" and
  // method "POST".
  if (underscore != std::string::npos) {
    const std::string prefix = d.superclassName.substr(0, underscore + 1);
    std::string suffix;
    if (endsWith(d.name, "_POST")) {
      suffix = "_POST";
    } else if (endsWith(d.name, "_GET")) {
      suffix = "_GET";
    }
    // The length test stops prefix and suffix from sharing an underscore: "WeiBo_POST" has 10
    // characters, but 6 + 5 are needed, and the subtraction below would wrap around.
    if (d.name.rfind(prefix, 0) != 0 || suffix.empty() || d.name.size() < prefix.size() + suffix.size()) {
      return format2("Class name[%s] isn't compatible with format: %s(cgi path)_(POST|GET)", d.name, prefix);
    }
    info.prefix = prefix;
    info.path = d.name.substr(prefix.size(), d.name.size() - prefix.size() - suffix.size());
    info.method = suffix.substr(1);
  }
  // Base URL and maker fall back to the superclass's, so a class registered without a maker is
  // built as its nearest ancestor's C++ type.
  info.baseURL = d.baseURL ? d.baseURL : (super ? super->baseURL : nullptr);
  info.make = make ? std::move(make) : (super ? super->make : nullptr);
  reg.classes.emplace(info.name, std::move(info));
  return std::nullopt;
}

std::vector<VkpPropertyDeclaration> props(std::initializer_list<const char*> names) {
  std::vector<VkpPropertyDeclaration> out;
  for (const char* n : names) out.push_back({n});
  return out;
}

template <class T>
VkpAPIFactory maker() {
  // The name is passed on, so a class that inherits this maker still gets objects carrying its own
  // name.
  return [](const std::string& className) -> std::shared_ptr<VkpAPIRequest> { return std::make_shared<T>(className); };
}

// The library's own classes, superclasses first, each with the maker of its C++ class. The
// microblog classes have no behaviour of their own: plain request objects.
std::vector<std::pair<VkpAPIClassDescription, VkpAPIFactory>> builtInClasses() {
  std::vector<std::pair<VkpAPIClassDescription, VkpAPIFactory>> out = {
      {{"VkpAPIRequest", std::string(kRootClass), {}, [] { return std::optional<std::string>(); }}, nullptr},
      {{"WeiBo_baseRequest",
        "VkpAPIRequest",
        {},
        [] { return std::optional<std::string>(OpenPlatformSettings::current().mobileApiHost + "/t"); }},
       nullptr},
      {{"WeiBo_add_t_POST", "WeiBo_baseRequest",
        props({"param_content", "param_clientip", "param_longitude", "param_latitude", "param_compatibleflag"}),
        nullptr},
       nullptr},
      {{"WeiBo_add_pic_t_POST", "WeiBo_add_t_POST", props({"param_pic"}), nullptr}, nullptr},
      {{"VkpAddTopicDic", "VkpAPIRequest", {}, nullptr}, maker<VkpAddTopicDic>()},
      {{"VkpAddOneBlogDic", "VkpAPIRequest", {}, nullptr}, maker<VkpAddOneBlogDic>()},
      {{"VkpAddAlbumDic", "VkpAPIRequest", {}, nullptr}, maker<VkpAddAlbumDic>()},
      {{"VkpUploadPicDic", "VkpAPIRequest", {}, nullptr}, maker<VkpUploadPicDic>()},
      {{"VkpAddShareDic", "VkpAPIRequest", {}, nullptr}, maker<VkpAddShareDic>()},
      {{"VkpCheckPageFansDic", "VkpAPIRequest", {}, nullptr}, maker<VkpCheckPageFansDic>()},
      {{"VkpSetUserHeadpic", "VkpAPIRequest", {}, nullptr}, maker<VkpSetUserHeadpic>()},
      {{"VkpMatchNickTipsDic", "VkpAPIRequest", {}, nullptr}, maker<VkpMatchNickTipsDic>()},
      {{"VkpGetIntimateFriendsDic", "VkpAPIRequest", {}, nullptr}, maker<VkpGetIntimateFriendsDic>()},
      {{"VkpListPhotoDic", "VkpAPIRequest", {}, nullptr}, maker<VkpListPhotoDic>()},
      {{"VkpSendStoryDic", "VkpAPIRequest", {}, nullptr}, maker<VkpSendStoryDic>()},
  };
  // Added last, so these may name any class above as their superclass.
  for (auto& c : dravoClasses()) out.push_back(std::move(c));
  return out;
}

Registry& registry() {
  // Filled once, on first use; the language makes other threads wait, so setUp needs no lock here.
  // The table is never deleted and stays usable while other statics are destroyed.
  static Registry* reg = [] {
    auto* r = new Registry();
    for (auto& [d, make] : builtInClasses()) {
      // The name must be taken before the description is moved away.
      r->builtIns.push_back(d.name);
      if (setUp(*r, std::move(d), std::move(make))) std::abort();  // a fault in the table above
    }
    return r;
  }();
  return *reg;
}

}  // namespace

std::optional<std::string> VkpAPIClassRegistry::registerClass(VkpAPIClassDescription description, VkpAPIFactory make) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return setUp(reg, std::move(description), std::move(make));
}

std::vector<std::string> VkpAPIClassRegistry::classNames() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<std::string> out;
  for (const auto& [name, info] : reg.classes) out.push_back(name);
  return out;
}

// Hands out a copy, so callers run the base URL and maker functions after the lock is released. A
// maker's constructor may look up the registry again, which would deadlock on this non-recursive
// mutex if it were still held.
std::optional<VkpAPIClassInfo> VkpAPIClassRegistry::find(std::string_view className) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.classes.find(className);
  if (it == reg.classes.end()) return std::nullopt;
  return it->second;
}

void VkpAPIClassRegistry::resetForTesting() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::erase_if(reg.classes, [&](const auto& e) {
    return std::find(reg.builtIns.begin(), reg.builtIns.end(), e.first) == reg.builtIns.end();
  });
}

// "param_file_id" gives "file_id"; the bare prefix gives nothing.
std::optional<std::string> wireKeyFromGetter(std::string_view name) {
  constexpr std::string_view kPrefix = "param_";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(name.substr(kPrefix.size()));
}

// "setParam_file_id:" gives "file_id". One trailing colon is dropped, and "setParam_:" gives
// nothing because no key remains.
std::optional<std::string> wireKeyFromSetter(std::string_view name) {
  constexpr std::string_view kPrefix = "setParam_";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Null for an unknown class. A class without a maker becomes a plain request whose URL is base,
// slash and path: a base ending in "/t" and path "add_t" give "/t/add_t". If either is missing,
// the request is still made, without a URL.
std::shared_ptr<VkpAPIRequest> VkpAPIRequest::make(std::string_view className) {
  auto info = VkpAPIClassRegistry::find(className);
  if (!info) return nullptr;
  // The class's own constructor finds its URL and method in the registry the same way.
  if (info->make) return info->make(info->name);
  std::optional<std::string> url;
  auto base = info->baseURL ? info->baseURL() : std::nullopt;
  if (base && info->path) {
    url = *base;
    if (url->empty() || url->back() != '/') *url += '/';
    *url += *info->path;
  }
  return std::make_shared<VkpAPIRequest>(std::move(url), info->method, info->name);
}

VkpAPIRequest::VkpAPIRequest(std::optional<std::string> apiURL, std::optional<std::string> method,
                             std::string className)
    : className_(std::move(className)), apiURL_(std::move(apiURL)), method_(std::move(method)) {}

std::optional<std::string> VkpAPIRequest::APIBaseURL(std::string_view className) {
  auto info = VkpAPIClassRegistry::find(className);
  return info && info->baseURL ? info->baseURL() : std::nullopt;
}

std::optional<std::string> VkpAPIRequest::APIPath(std::string_view className) {
  auto info = VkpAPIClassRegistry::find(className);
  return info ? info->path : std::nullopt;
}

std::optional<std::string> VkpAPIRequest::APIMethod(std::string_view className) {
  auto info = VkpAPIClassRegistry::find(className);
  return info ? info->method : std::nullopt;
}

// Only properties declared by the class or inherited can be read; other names give null.
const ParamValue* VkpAPIRequest::param(std::string_view propertyName) const {
  auto info = VkpAPIClassRegistry::find(className_);
  if (!info) return nullptr;
  if (std::find(info->paramProperties.begin(), info->paramProperties.end(), propertyName) ==
      info->paramProperties.end()) {
    return nullptr;
  }
  auto key = wireKeyFromGetter(propertyName);
  return key ? params_.find(*key) : nullptr;
}

// An unknown class or undeclared property is ignored without notice. An empty value removes the
// parameter.
void VkpAPIRequest::setParam(std::string_view propertyName, std::optional<ParamValue> value) {
  auto info = VkpAPIClassRegistry::find(className_);
  if (!info) return;
  if (std::find(info->paramProperties.begin(), info->paramProperties.end(), propertyName) ==
      info->paramProperties.end()) {
    return;
  }
  // The setter's own name ("setParam_file_id:") carries the key.
  std::string setter = "set" + std::string(propertyName) + ":";
  // Turns "setparam_file_id:" into "setParam_file_id:", the form wireKeyFromSetter expects; the
  // key "file_id" is then the one param() looks up. The cast is needed because toupper is
  // undefined for negative values.
  setter[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(setter[3])));
  auto key = wireKeyFromSetter(setter);
  if (!key) return;
  if (value) {
    params_.set(*key, std::move(*value));
  } else {
    params_.remove(*key);
  }
}

void VkpAPIRequest::setParamUserData(std::any value) {
  // Copied here first, because the value is moved into the parameters below. This entry skips the
  // check against declared properties.
  paramUserData_ = value;
  if (value.has_value()) {
    params_.set("userData", ParamValue::object(std::move(value)));
  } else {
    params_.remove("userData");
  }
}

// The atomic exchange lets one caller win: a request that is already loading, answered or
// cancelled gives false.
bool VkpAPIRequest::tryLoad() {
  int32_t expected = Idle;
  return state_.compare_exchange_strong(expected, Loading);
}

// Tries Idle first, then Loading, which also catches a load that starts between the two attempts.
// An answered or already cancelled request is left as it is.
void VkpAPIRequest::cancel() {
  int32_t expected = Idle;
  if (!state_.compare_exchange_strong(expected, Cancelled)) {
    // A failed exchange overwrites `expected` with the state it found, so it has to be set again.
    expected = Loading;
    if (!state_.compare_exchange_strong(expected, Cancelled)) return;
  }
  // Cancelling in the session may release the last other owner, and reset() still needs this
  // object.
  auto keepAlive = weak_from_this().lock();
  auto session = vornexOAuth.lock();
  // Must come before reset(), which clears both the session and the key.
  if (session && requestKey) session->cancelWithRequestKey(*requestKey);
  reset();
}

void VkpAPIRequest::reset() {
  vornexOAuth.reset();
  requestKey.reset();
  callback.reset();
}

// Unlike reset(), keeps the callback, so an answer can still be delivered.
void VkpAPIRequest::forgetRequest() {
  requestKey.reset();
  vornexOAuth.reset();
}

// Puts the previous answer's JSON inside the new one: {"a":1} followed by {"b":2} is stored as
// {"b":2,"jsonResponse":{"a":1}}, and a third answer nests one level deeper. A "jsonResponse" key
// already in the new answer is overwritten. If the new JSON is missing or not an object, the
// earlier answer is simply replaced.
void VkpAPIRequest::chain(const APIResponse& response) {
  APIResponse next = response;
  if (response_ && next.jsonResponse && next.jsonResponse->isObject() && response_->jsonResponse) {
    platform::Json::Object o = *next.jsonResponse->asObject();
    o["jsonResponse"] = *response_->jsonResponse;
    next.jsonResponse = platform::Json(std::move(o));
  }
  response_ = std::move(next);
}

// Records the answer without changing the state or telling the callback.
void VkpAPIRequest::responseProcess(const APIResponse& response) { chain(response); }

void VkpAPIRequest::apiBaseDidResponse(APIBase*, const APIResponse& response) {
  // The callback may drop the last owner of this request while it is still in use here.
  auto keepAlive = weak_from_this().lock();
  chain(response);
  int32_t expected = Loading;
  // Only the move from Loading to Answered tells the callback, so it hears at most one answer and
  // none once cancel() has won. The answer has been stored by then in either case.
  if (!state_.compare_exchange_strong(expected, Answered)) return;
  if (auto cb = callback.lock(); cb && cb->cgiRequestDidResponse) cb->cgiRequestDidResponse(*this, *response_);
}

}  // namespace openplatform
