#pragma once
// The login plugin's login interface object: the library's public interface, nothing added. Made
// with `sorvel::SorvSdk_v2::initWithBasicInfo_v2As<LoginHelper>(version)`.

#include "login/sdk/SorvSdk_v2.h"

class LoginHelper : public sorvel::SorvSdk_v2 {
 public:
  explicit LoginHelper(Private p) : SorvSdk_v2(p) {}
};
