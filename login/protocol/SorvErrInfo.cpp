/*
 * Builds the error records handed to callers, either from a server's own code and texts or from a
 * library code with texts looked up in the wording table. The text fields are read and replaced
 * under each record's own mutex, so a record can be shared between threads.
 */
#include "login/protocol/SorvErrInfo.h"

#include <cerrno>

#include "login/protocol/SorvWording.h"

namespace sorvel {

// Texts the server did not send stay absent in the record; no library wording is put in their
// place.
std::shared_ptr<SorvErrInfo> SorvErrInfo::fromServer(uint16_t code, std::optional<std::string> title,
                                                     std::optional<std::string> msg, uint16_t addType,
                                                     std::optional<std::string> add) {
  auto info = std::make_shared<SorvErrInfo>();
  info->setWErrorCode(code);
  info->setSErrorTitle(std::move(title));
  info->setSErrorMsg(std::move(msg));
  info->setWErrorAddType(addType);
  info->setSErrorAdd(std::move(add));
  return info;
}

// The title is the same for every library error, and messageKey selects the message alone. The
// account and the additional text are not set here.
std::shared_ptr<SorvErrInfo> SorvErrInfo::makeByLibrary(uint32_t code, std::string_view messageKey) {
  const SorvWording& table = SorvWording::singleton();
  auto info = std::make_shared<SorvErrInfo>();
  info->setWErrorCode(code);
  info->setSErrorTitle(table.wording(kWordingLoginFailed));
  info->setSErrorMsg(table.wording(messageKey));
  return info;
}

std::shared_ptr<SorvErrInfo> SorvErrInfo::forReturnPkgErr() { return makeByLibrary(6, kWordingReturnPkgErr); }

// Separates having no network from other socket failures: ENETUNREACH gives code 5, while
// ECONNREFUSED gives code 1, each with its own message.
std::shared_ptr<SorvErrInfo> SorvErrInfo::forSocketError(int socketError) {
  return isNoNetworkSocketError(socketError) ? makeByLibrary(5, kWordingNetNotConnect)
                                             : makeByLibrary(1, kWordingNetErr);
}

std::shared_ptr<SorvErrInfo> SorvErrInfo::forStepFailure(uint32_t code) {
  return makeByLibrary(code, kWordingLoginFailedAndTry);
}

bool SorvErrInfo::isNoNetworkSocketError(int socketError) {
  // 65 and 51 are the phone system's "host unreachable" and "network unreachable"; our socket
  // layer reports Linux numbers for the same two.
  return socketError == 65 || socketError == 51 || socketError == EHOSTUNREACH || socketError == ENETUNREACH;
}

// Returns a copy, so the caller's text stays valid when another thread sets a new one. Each
// accessor locks separately: a title and a message read one after the other may straddle a change.
std::optional<std::string> SorvErrInfo::sErrorUserAccount() const {
  std::lock_guard lock(mutex_);
  return sErrorUserAccount_;
}
void SorvErrInfo::setSErrorUserAccount(std::optional<std::string> account) {
  std::lock_guard lock(mutex_);
  sErrorUserAccount_ = std::move(account);
}

std::optional<std::string> SorvErrInfo::sErrorTitle() const {
  std::lock_guard lock(mutex_);
  return sErrorTitle_;
}
void SorvErrInfo::setSErrorTitle(std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  sErrorTitle_ = std::move(title);
}

std::optional<std::string> SorvErrInfo::sErrorMsg() const {
  std::lock_guard lock(mutex_);
  return sErrorMsg_;
}
void SorvErrInfo::setSErrorMsg(std::optional<std::string> msg) {
  std::lock_guard lock(mutex_);
  sErrorMsg_ = std::move(msg);
}

std::optional<std::string> SorvErrInfo::sErrorAdd() const {
  std::lock_guard lock(mutex_);
  return sErrorAdd_;
}
void SorvErrInfo::setSErrorAdd(std::optional<std::string> add) {
  std::lock_guard lock(mutex_);
  sErrorAdd_ = std::move(add);
}

}  // namespace sorvel
