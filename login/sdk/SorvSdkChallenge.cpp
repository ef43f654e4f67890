// The login challenge: the search for X with G^X mod N = Y.
#include "login/sdk/SorvSdk.h"

#include <openssl/bn.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"
#include "login/sdk/SorvSdkDetail.h"

namespace sorvel {

using namespace sdk_detail;

// ---------------------------------------------------------------------------------------------
// Login challenge

namespace {

// One deleter type serves both OpenSSL handle kinds, so each early return in solveChallenge frees
// whatever was already allocated.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnFree>;

// The bytes are read as an unsigned number, most significant byte first. An empty vector gives
// zero, while a failed allocation gives null, which solveChallenge tests before using any of them.
Bn bnOf(const std::vector<uint8_t>& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The function-local static makes this one limit for the whole process, not one per SorvSdk
// object. It is atomic, so it can be set while another thread is solving.
std::atomic<uint32_t>& modulusLimitBits() {
  static std::atomic<uint32_t> bits{4096};
  return bits;
}

// Counts the starting exponent too, so the search covers S up to S + 10000.
constexpr uint32_t kChallengeTries = 10001;

}  // namespace

void SorvSdk::setChallengeModulusLimitBits(uint32_t bits) { modulusLimitBits() = bits; }
uint32_t SorvSdk::challengeModulusLimitBits() { return modulusLimitBits(); }

// Tries X = S, S + 1 and so on until G^X mod N equals Y. With G=2, N=11, Y=5 and S=3, the first
// try gives 8 and the second gives 16 mod 11 = 5, so the answer is X=4 with tries=2. An empty
// result means the modulus was over the limit or the arithmetic failed; when no exponent matches,
// the answer holds the last one tried.
std::optional<SorvSdk::ChallengeAnswer> SorvSdk::solveChallenge(const Bytes& g, const Bytes& n, const Bytes& y,
                                                                const Bytes& s) {
  BnCtx ctx(BN_CTX_new());
  Bn G = bnOf(g), N = bnOf(n), Y = bnOf(y), X = bnOf(s), R(BN_new());
  if (!ctx || !G || !N || !Y || !X || !R) return std::nullopt;
  // A larger modulus would hold the run queue far too long.
  if (static_cast<uint32_t>(BN_num_bits(N.get())) > challengeModulusLimitBits()) {
    SORV_LOG(1, "challenge modulus of %d bits over the limit", BN_num_bits(N.get()));
    return std::nullopt;
  }
  ChallengeAnswer answer;
  for (uint32_t k = 1; k <= kChallengeTries; ++k) {
    // The first pass must test S itself, so the exponent grows only from the second pass on.
    if (k > 1 && BN_add_word(X.get(), 1) != 1) return std::nullopt;
    answer.tries = k;
    if (BN_is_zero(X.get())) {
      // An exponent of zero gives 1 whatever the modulus (the library gives 0 for modulus 1).
      if (BN_one(R.get()) != 1) return std::nullopt;
    } else if (BN_is_zero(N.get()) || BN_mod_exp(R.get(), G.get(), X.get(), N.get(), ctx.get()) != 1) {
      return std::nullopt;
    }
    if (BN_cmp(R.get(), Y.get()) == 0) break;
  }
  // A zero exponent has no bytes, so the answer is then an empty vector and there is nothing to
  // write.
  answer.x.resize(static_cast<size_t>(BN_num_bytes(X.get())));
  if (!answer.x.empty()) BN_bn2bin(X.get(), answer.x.data());
  return answer;
}

// Solves the challenge kept in the process, adds the answer as a record and hands it to
// checkChallenge. The search runs on the calling thread, so the call lasts as long as the search
// does.
void SorvSdk::caculateChallenge(UserLoginProcess* p) {
  if (!p) return;
  UserLoginProcess& process = *p;
  auto record = recordOf<SorvTlv_0x122>(process, 0x122);
  // serverReplyErrorCode and serverReplyErrorActionType later read the server's reply through this
  // process.
  tmpProcess_ = sharedOf(*userLoginProcessManager_, p);
  process.disconnect();
  SORV_LOG(3, "challenge: start");
  const auto start = std::chrono::steady_clock::now();
  const Bytes none;
  // Without a record all four numbers are zero. Exponent 0 then gives 1, which is not Y=0, and
  // exponent 1 meets the zero modulus, so there is no answer and the record is not dereferenced
  // below.
  const auto answer = solveChallenge(record ? record->G : none, record ? record->N : none, record ? record->Y : none,
                                     record ? record->S : none);
  // Stays the reported code when the search gives no answer.
  int32_t result = 17;
  if (answer) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto millis = static_cast<uint32_t>(elapsed.count());
    SORV_LOG(3, "challenge: %u tries, %u ms", answer->tries, millis);
    auto reply = std::make_shared<SorvTlv_0x123>();
    reply->G = record->G;
    reply->N = record->N;
    reply->Y = record->Y;
    reply->X = answer->x;
    reply->dwCalTime = millis;
    process.addBasicTlv(reply);
    if (sorvelPlatformInfo->lang() != 0) applyLanguage(process);
    result = returnValue(static_cast<uint8_t>(process.checkChallenge(millis) & 0xFF), process);
    // Only a zero result ends here. The failure report below therefore serves both a missing
    // answer and a check that gave another code.
    if (result == 0) {
      process.setProcessStep(std::nullopt, 0);
      return;
    }
  }
  SORV_LOG(1, "challenge failed: %d", result);
  process.setProcessEnd(std::nullopt, 17);
  forwardLoginFailed(process, result,
                     SorvErrInfo::makeByLibrary(static_cast<uint32_t>(result), kWordingLoginFailedAndTry));
}

void SorvSdk::protocolSetPwdFlag(UserLoginProcess*, int8_t) {}

}  // namespace sorvel
