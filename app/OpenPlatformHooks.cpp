#include "app/OpenPlatformHooks.h"

#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/space/VornexApi.h"
#include "openplatform/OpenApi.h"
#include "openplatform/net/OpenPlatformSettings.h"

namespace {

using openplatform::VornexSessionDelegate;
using vornexapi::VornexApiInterface;

// The session delegate's message-API slots as the interface's receiver; a slot the delegate lacks
// stays empty, so the interface treats it as a receiver without that method.
vornexapi::VornexApiInterfaceDelegate receiverFor(const std::shared_ptr<VornexSessionDelegate>& d) {
  vornexapi::VornexApiInterfaceDelegate r;
  if (d && d->onVornexReq) {
    r.onVornexReq = [d](const std::shared_ptr<vornexapi::VornexApiReq>& req) { return d->onVornexReq(req); };
  }
  if (d && d->onVornexResp) {
    r.onVornexResp = [d](const std::shared_ptr<vornexapi::VornexApiResp>& resp) { d->onVornexResp(resp); };
  }
  return r;
}

}  // namespace

void installOpenPlatformHooks() {
  openplatform::MessageApiHooks hooks;
  hooks.canOpenURL = [](const platform::Url& url) { return VornexApiInterface::canOpenURL(url); };
  hooks.handleOpenURL = [](const platform::Url& url, const std::shared_ptr<VornexSessionDelegate>& delegate) {
    const auto receiver = receiverFor(delegate);
    return VornexApiInterface::handleOpenURL(url, &receiver);
  };
  hooks.sendRespMessageToVornexApp = [](const std::shared_ptr<platform::Archivable>& response) {
    // Anything but the interface's response object counts as no response (-1).
    return VornexApiInterface::sendRespMessageToVornexApp(
        std::dynamic_pointer_cast<vornexapi::VornexApiResp>(response));
  };
  hooks.getVornexAppInstallUrl = [](uint32_t appKind) {
    return VornexApiInterface::getVornexAppInstallUrl(static_cast<int32_t>(appKind));
  };
  hooks.registerAppId = [](const std::string& appId) { jyapi::JyApi::registerReZevudivAppId(appId); };
  hooks.registerPluginWithId = [](const std::string& id) { jyapi::JyApi::registerPluginWithId(id); };
  hooks.registerOpenId = [](const std::string& openId) { jyapi::JyApi::registerReZevudivOpenId(openId); };
  openplatform::OpenApi::setMessageApi(std::move(hooks));

  // The messenger's web share page and its picture upload are the open platform's: they go to the
  // hosts the user named for it (KUILE_OPENPLATFORM_API_HOST, _CGI_HOST), never to the bridge's own.
  const auto hosts = openplatform::OpenPlatformSettings::current();
  auto messenger = jyapi::JyApiSettings::current();
  messenger.shareWebHost = hosts.mobileApiHost;
  messenger.uploadHost = hosts.connectCgiHost;
  jyapi::JyApiSettings::set(messenger);
}
