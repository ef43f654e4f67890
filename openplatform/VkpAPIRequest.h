#pragma once
// API request objects: a parameter dictionary that knows its endpoint and method, tracks its load
// state (compare-and-swap: 0 idle, 1 loading, 2 cancelled, 3 answered), chains multi-stage
// replies under "jsonResponse" and reports the final reply to its callback.
//
// API classes name their endpoint in their class name, "<Prefix>_<path>_(GET|POST)", and declare
// their parameters as "param_<wire key>" properties. With no run-time reflection here, each class
// is described to VkpAPIClassRegistry (name, superclass, properties, base URL), which checks the
// same rules the class set-up would and derives path and method once per class.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openplatform/net/APIBase.h"
#include "openplatform/net/APIResponse.h"
#include "openplatform/net/RequestParams.h"
#include "platform/net/HttpClient.h"

namespace openplatform {

class VkpAPIRequest;

// Callback of a request object; each slot optional.
struct VkpAPIRequestDelegate {
  std::function<void(VkpAPIRequest&, const APIResponse&)> cgiRequestDidResponse;
  // False stops a cloud-storage upload / download before it starts.
  std::function<bool(VkpAPIRequest&, platform::HttpClientRequest&)> cgiUploadRequestShouldBeginUploadingStorageRequest;
  std::function<bool(VkpAPIRequest&, platform::HttpClientRequest&)>
      cgiDownloadRequestShouldBeginDownloadingStorageRequest;
};

// The session that sends request objects (the authorisation session).
class VkpAPIRequestSender {
 public:
  virtual ~VkpAPIRequestSender() = default;
  // Detaches and cancels the running call filed under `requestKey`, and forgets it.
  virtual void cancelWithRequestKey(const std::string& requestKey) = 0;
};

struct VkpPropertyDeclaration {
  std::string name;
  bool isObject = true;          // "param_" properties must hold objects
  bool hasBackingField = false;  // and must have no backing field of their own
};

struct VkpAPIClassDescription {
  std::string name;
  std::string superclassName;
  std::vector<VkpPropertyDeclaration> properties;  // those the class itself declares
  // The class's APIBaseURL when it overrides it (called when an object is made); else inherited.
  std::function<std::optional<std::string>()> baseURL;
};

// Makes an object of the class it was registered with, under `className`: that class's own name,
// or the name of a subclass registered without a maker of its own (which behaves as its superclass).
using VkpAPIFactory = std::function<std::shared_ptr<VkpAPIRequest>(const std::string& className)>;

struct VkpAPIClassInfo {
  std::string name;
  std::string superclassName;
  std::optional<std::string> prefix;
  std::optional<std::string> path;           // APIPath
  std::optional<std::string> method;         // APIMethod
  std::vector<std::string> paramProperties;  // "param_..." names, inherited ones included
  std::function<std::optional<std::string>()> baseURL;
  VkpAPIFactory make;  // own or inherited; empty: a plain request object
};

class VkpAPIClassRegistry {
 public:
  // Sets the class up. On a rule broken, nothing is registered and the set-up message comes back
  // ("Property[%s] in class[%@] should be declared as Object", "Class name[%@] isn't compatible
  // with format: %@(cgi path)_(POST|GET)", ...). The superclass must be registered first, unless
  // it is the root ("MutableDictionary"). `make` makes the class's objects; without one the
  // superclass's is used. The library's own classes (microblog, cloud storage, parameter classes)
  // are set up with the registry.
  static std::optional<std::string> registerClass(VkpAPIClassDescription description, VkpAPIFactory make = nullptr);
  static std::optional<VkpAPIClassInfo> find(std::string_view className);
  // Every class set up, by name.
  static std::vector<std::string> classNames();
  // Forgets classes registered by tests; the built-in ones stay.
  static void resetForTesting();
};

// "param_file_id" -> "file_id"; nullopt for names no longer than the prefix or without it.
std::optional<std::string> wireKeyFromGetter(std::string_view getterName);
// "setParam_file_id:" -> "file_id".
std::optional<std::string> wireKeyFromSetter(std::string_view setterName);

class VkpAPIRequest : public APIBaseCallback, public std::enable_shared_from_this<VkpAPIRequest> {
 public:
  enum State : int32_t { Idle = 0, Loading = 1, Cancelled = 2, Answered = 3 };

  // An object of a registered class, made by the class's maker (a Dravo download makes a
  // Dravo_download_photo_GET), with its base URL and path appended and its method. Nullptr for an
  // unknown class.
  static std::shared_ptr<VkpAPIRequest> make(std::string_view className);
  // The designated initialiser.
  VkpAPIRequest(std::optional<std::string> apiURL, std::optional<std::string> method,
                std::string className = "VkpAPIRequest");

  static std::optional<std::string> APIBaseURL(std::string_view className);
  static std::optional<std::string> APIPath(std::string_view className);
  static std::optional<std::string> APIMethod(std::string_view className);

  const std::string& className() const { return className_; }
  State state() const { return static_cast<State>(state_.load()); }
  const std::optional<std::string>& apiURL() const { return apiURL_; }
  const std::optional<std::string>& method() const { return method_; }
  const std::optional<APIResponse>& response() const { return response_; }

  // The dictionary.
  void setObject(std::string_view key, ParamValue value) { params_.set(key, std::move(value)); }
  void removeObjectForKey(std::string_view key) { params_.remove(key); }
  std::size_t count() const { return params_.size(); }
  const ParamValue* objectForKey(std::string_view key) const { return params_.find(key); }
  const Params& params() const { return params_; }

  // Accessors of the class's "param_" properties, by property name; an unknown name does nothing.
  const ParamValue* param(std::string_view propertyName) const;
  // Nullopt removes the key.
  void setParam(std::string_view propertyName, std::optional<ParamValue> value);

  // Stored and mirrored under "userData" (which the request layer takes out and returns).
  void setParamUserData(std::any value);
  const std::any& paramUserData() const { return paramUserData_; }

  bool tryLoad();
  void cancel();
  void reset() override;
  void forgetRequest() override;

  void apiBaseDidResponse(APIBase* apiBase, const APIResponse& response) override;
  void apiBaseDidSendBodyData(APIBase&, int32_t, int32_t, int32_t) override {}
  void apiBaseDidWriteData(APIBase&, int64_t, int64_t, int64_t) override {}
  // The chaining of apiBaseDidResponse without state change or callback.
  void responseProcess(const APIResponse& response);

  // Set by the sender.
  std::optional<std::string> requestKey;
  std::weak_ptr<VkpAPIRequestSender> vornexOAuth;
  std::weak_ptr<VkpAPIRequestDelegate> callback;

 private:
  void chain(const APIResponse& response);

  std::string className_;
  std::atomic<int32_t> state_{Idle};
  std::optional<std::string> apiURL_;
  std::optional<std::string> method_;
  std::any paramUserData_;
  Params params_;
  std::optional<APIResponse> response_;
};

// Parameter classes: properties with a fixed wire key, handed to the session's API calls.
// VKP_PARAM_PROPERTY(Title, "title") gives paramTitle() and setParamTitle(value or nullopt).
#define VKP_PARAM_PROPERTY(Name, key)                                              \
  const std::string* param##Name() const { return params().text(key); }            \
  void setParam##Name(std::optional<std::string> v) {                              \
    setOrRemove(key, v ? std::optional<ParamValue>(std::move(*v)) : std::nullopt); \
  }
#define VKP_PICTURE_PROPERTY(Name, key)                                            \
  const platform::Image* param##Name() const {                                     \
    const ParamValue* p = objectForKey(key);                                       \
    return p ? p->picture() : nullptr;                                             \
  }                                                                                \
  void setParam##Name(std::optional<platform::Image> v) {                          \
    setOrRemove(key, v ? std::optional<ParamValue>(std::move(*v)) : std::nullopt); \
  }

class VkpParamDictionary : public VkpAPIRequest {
 public:
  explicit VkpParamDictionary(std::string className)
      : VkpAPIRequest(std::nullopt, std::nullopt, std::move(className)) {}

 protected:
  void setOrRemove(std::string_view key, std::optional<ParamValue> value) {
    if (value) {
      setObject(key, std::move(*value));
    } else {
      removeObjectForKey(key);
    }
  }
};

#define VKP_PARAM_CLASS(Cls)                                                          \
  class Cls : public VkpParamDictionary {                                             \
   public:                                                                            \
    Cls() : VkpParamDictionary(#Cls) {}                                               \
    explicit Cls(std::string className) : VkpParamDictionary(std::move(className)) {} \
    static std::shared_ptr<Cls> dictionary() { return std::make_shared<Cls>(); }

VKP_PARAM_CLASS(VkpAddTopicDic)
VKP_PARAM_PROPERTY(Richtype, "richtype")
VKP_PARAM_PROPERTY(Richval, "richval")
VKP_PARAM_PROPERTY(Con, "con")
VKP_PARAM_PROPERTY(Lbs_nm, "lbs_nm")
VKP_PARAM_PROPERTY(Lbs_x, "lbs_x")
VKP_PARAM_PROPERTY(Lbs_y, "lbs_y")
VKP_PARAM_PROPERTY(ThirdSource, "third_source")
};
VKP_PARAM_CLASS(VkpAddOneBlogDic)
VKP_PARAM_PROPERTY(Title, "title")
VKP_PARAM_PROPERTY(Content, "content")
}
;
VKP_PARAM_CLASS(VkpAddAlbumDic)
VKP_PARAM_PROPERTY(Albumname, "albumname")
VKP_PARAM_PROPERTY(Albumdesc, "albumdesc")
VKP_PARAM_PROPERTY(Priv, "priv")
VKP_PARAM_PROPERTY(Question, "question")
VKP_PARAM_PROPERTY(Answer, "answer")
}
;
VKP_PARAM_CLASS(VkpUploadPicDic)
VKP_PARAM_PROPERTY(Photodesc, "photodesc")
VKP_PARAM_PROPERTY(Title, "title")
VKP_PARAM_PROPERTY(Albumid, "albumid")
VKP_PARAM_PROPERTY(Mobile, "mobile")
VKP_PARAM_PROPERTY(X, "x")
VKP_PARAM_PROPERTY(Y, "y")
VKP_PICTURE_PROPERTY(Picture, "picture")
VKP_PARAM_PROPERTY(Needfeed, "needfeed")
VKP_PARAM_PROPERTY(Successnum, "successnum")
VKP_PARAM_PROPERTY(Picnum, "picnum")
}
;
VKP_PARAM_CLASS(VkpAddShareDic)
VKP_PARAM_PROPERTY(Title, "title")
VKP_PARAM_PROPERTY(Url, "url")
VKP_PARAM_PROPERTY(Comment, "comment")
VKP_PARAM_PROPERTY(Summary, "summary")
VKP_PARAM_PROPERTY(Images, "images")
VKP_PARAM_PROPERTY(Type, "type")
VKP_PARAM_PROPERTY(Playurl, "playurl")
VKP_PARAM_PROPERTY(Site, "site")
VKP_PARAM_PROPERTY(Fromurl, "fromurl")
VKP_PARAM_PROPERTY(Nswb, "nswb")
}
;
VKP_PARAM_CLASS(VkpCheckPageFansDic)
VKP_PARAM_PROPERTY(Page_id, "page_id")
}
;
VKP_PARAM_CLASS(VkpSetUserHeadpic)
VKP_PICTURE_PROPERTY(Image, "pic")
VKP_PARAM_PROPERTY(FileName, "filename")
}
;
VKP_PARAM_CLASS(VkpMatchNickTipsDic)
VKP_PARAM_PROPERTY(Match, "match")
VKP_PARAM_PROPERTY(Reqnum, "reqnum")
}
;
VKP_PARAM_CLASS(VkpGetIntimateFriendsDic)
VKP_PARAM_PROPERTY(Reqnum, "reqnum")
}
;
VKP_PARAM_CLASS(VkpListPhotoDic)
VKP_PARAM_PROPERTY(Albumid, "albumid")
}
;
class VkpSendStoryDic : public VkpParamDictionary {
 public:
  VkpSendStoryDic() : VkpSendStoryDic("VkpSendStoryDic") {}
  explicit VkpSendStoryDic(std::string className) : VkpParamDictionary(std::move(className)) {
    setParamAct(std::string("进入应用"));
  }
  static std::shared_ptr<VkpSendStoryDic> dictionary() { return std::make_shared<VkpSendStoryDic>(); }
  VKP_PARAM_PROPERTY(Title, "title")
  VKP_PARAM_PROPERTY(Summary, "summary")
  VKP_PARAM_PROPERTY(Description, "description")
  VKP_PARAM_PROPERTY(Pics, "pics")
  VKP_PARAM_PROPERTY(Act, "act")
  VKP_PARAM_PROPERTY(ShareUrl, "shareurl")
};

#undef VKP_PARAM_CLASS

}  // namespace openplatform
