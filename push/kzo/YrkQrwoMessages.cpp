#include "push/kzo/YrkQrwoMessages.h"

namespace yrk {

// Every message packs and unpacks by code made at compile time from its property list.
template <class... M>
constexpr bool allStatic = (kzo_detail::kStaticPlan<M>.ok && ...);
static_assert(allStatic<YrkDeviceInfo, YrkMutableInfo, YrkAppInfo, YrkUnregInfo, YrkQrwoClickClientReport, YrkQrwoPushClientReport, YrkQrwoPushMsg, YrkQrwoRegisterReq, YrkQrwoReconnectReq, YrkQrwoUnregisterReq, YrkQrwoTokenTagReq, YrkQrwoPushClickReq, YrkQrwoPushVerifyReq, YrkQrwoPushClientReq, YrkQrwoRegisterRsp, YrkQrwoReconnectRsp, YrkQrwoUnregisterRsp, YrkQrwoTokenTagRsp, YrkQrwoPushClickRsp, YrkQrwoPushVerifyRsp>);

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
