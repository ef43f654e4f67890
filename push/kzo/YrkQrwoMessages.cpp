#include "push/kzo/YrkQrwoMessages.h"

namespace yrk {

void registerQrwoMessageClasses() {
  YrkDeviceInfo::kzoFields();
  YrkMutableInfo::kzoFields();
  YrkAppInfo::kzoFields();
  YrkUnregInfo::kzoFields();
  YrkQrwoClickClientReport::kzoFields();
  YrkQrwoPushClientReport::kzoFields();
  YrkQrwoPushMsg::kzoFields();
  YrkQrwoRegisterReq::kzoFields();
  YrkQrwoReconnectReq::kzoFields();
  YrkQrwoUnregisterReq::kzoFields();
  YrkQrwoTokenTagReq::kzoFields();
  YrkQrwoPushClickReq::kzoFields();
  YrkQrwoPushVerifyReq::kzoFields();
  YrkQrwoPushClientReq::kzoFields();
  YrkQrwoRegisterRsp::kzoFields();
  YrkQrwoReconnectRsp::kzoFields();
  YrkQrwoUnregisterRsp::kzoFields();
  YrkQrwoTokenTagRsp::kzoFields();
  YrkQrwoPushClickRsp::kzoFields();
  YrkQrwoPushVerifyRsp::kzoFields();
}

}  // namespace yrk
