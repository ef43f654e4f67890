#pragma once
// The login library's one error record, handed with every failure callback: a code, a title
// and a message ready to show, and the extra information the server may attach. Records are
// shared (std::shared_ptr) and every field may be read on one thread while another writes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

class SorvErrInfo {
 public:
  // Codes 0, no texts.
  SorvErrInfo() = default;
  SorvErrInfo(const SorvErrInfo&) = delete;
  SorvErrInfo& operator=(const SorvErrInfo&) = delete;

  // From the server's error information (login reply record 0x146, or the device lock's error
  // record): its code, title and message, its information type and text.
  static std::shared_ptr<SorvErrInfo> fromServer(uint16_t code, std::optional<std::string> title,
                                                 std::optional<std::string> msg, uint16_t addType,
                                                 std::optional<std::string> add);
  // Made by the library: the message table's kWordingLoginFailed as title, the text of
  // `messageKey` as message, no additional information.
  static std::shared_ptr<SorvErrInfo> makeByLibrary(uint32_t code, std::string_view messageKey);
  // A reply package that fails to be deciphered or read: 6.
  static std::shared_ptr<SorvErrInfo> forReturnPkgErr();
  // A socket failure that is not retried: 5 when the socket closed because there is no network,
  // else 1.
  static std::shared_ptr<SorvErrInfo> forSocketError(int socketError);
  // A step the main login object starts on its own fails to start: the step's result code.
  static std::shared_ptr<SorvErrInfo> forStepFailure(uint32_t code);

  // The socket errors that mean "no network": the system's 65 and 51, and the same two
  // conditions as Linux numbers them.
  static bool isNoNetworkSocketError(int socketError);

  std::optional<std::string> sErrorUserAccount() const;
  void setSErrorUserAccount(std::optional<std::string> account);

  uint16_t wErrorCode() const { return wErrorCode_.load(); }
  // A wider value keeps its low 16 bits.
  void setWErrorCode(uint32_t code) { wErrorCode_.store(static_cast<uint16_t>(code)); }

  std::optional<std::string> sErrorTitle() const;
  void setSErrorTitle(std::optional<std::string> title);

  std::optional<std::string> sErrorMsg() const;
  void setSErrorMsg(std::optional<std::string> msg);

  uint16_t wErrorAddType() const { return wErrorAddType_.load(); }
  void setWErrorAddType(uint32_t type) { wErrorAddType_.store(static_cast<uint16_t>(type)); }

  std::optional<std::string> sErrorAdd() const;
  void setSErrorAdd(std::optional<std::string> add);

 private:
  mutable std::mutex mutex_;  // guards the texts
  std::optional<std::string> sErrorUserAccount_;
  std::atomic<uint16_t> wErrorCode_{0};
  std::optional<std::string> sErrorTitle_;
  std::optional<std::string> sErrorMsg_;
  std::atomic<uint16_t> wErrorAddType_{0};
  std::optional<std::string> sErrorAdd_;
};

}  // namespace sorvel
