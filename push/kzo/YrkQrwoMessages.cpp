#include "push/kzo/YrkQrwoMessages.h"

namespace yrk {

// Every message packs and unpacks by code made at compile time from its property list.
#define YRK_QRWO_STATIC(M) static_assert(kzo_detail::kStaticPlan<M>.ok, #M " packs by a compile-time plan");
YRK_QRWO_MESSAGES(YRK_QRWO_STATIC)
#undef YRK_QRWO_STATIC

#define YRK_QRWO_INSTANTIATE(M) template class YrkKzoObjectV2<M>;
YRK_QRWO_MESSAGES(YRK_QRWO_INSTANTIATE)
#undef YRK_QRWO_INSTANTIATE

void registerQrwoMessageClasses() {
#define YRK_QRWO_REGISTER(M) M::kzoFields();
  YRK_QRWO_MESSAGES(YRK_QRWO_REGISTER)
#undef YRK_QRWO_REGISTER
}

}  // namespace yrk
