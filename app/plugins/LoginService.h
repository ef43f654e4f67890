#pragma once
// The last successful sign-in of this process (tickets and user record), kept in memory only. It is
// written and read on the main queue; each field is replaced whole.

#include <memory>
#include <utility>
#include <vector>

#include "login/core/MemSig.h"
#include "login/core/SorvUserInfo.h"

class LoginService {
 public:
  static LoginService& sharedLoginService();

  const std::vector<std::shared_ptr<sorvel::MemSig>>& sigArray() const { return sigArray_; }
  void setSigArray(std::vector<std::shared_ptr<sorvel::MemSig>> sigs) { sigArray_ = std::move(sigs); }
  const std::shared_ptr<sorvel::SorvUserInfo>& userInfo() const { return userInfo_; }
  void setUserInfo(std::shared_ptr<sorvel::SorvUserInfo> info) { userInfo_ = std::move(info); }

  void resetForTesting() {
    sigArray_.clear();
    userInfo_.reset();
  }

 private:
  LoginService() = default;
  std::vector<std::shared_ptr<sorvel::MemSig>> sigArray_;
  std::shared_ptr<sorvel::SorvUserInfo> userInfo_;
};
