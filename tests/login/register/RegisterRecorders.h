/*
 * Renders the delegate callbacks of the two registration flows as strings that a test can compare
 * in order. Each override builds one line and passes it to the inherited CallLog, which stores it
 * under a lock with a flag for the main queue; tests read back through calls() and allOnMain().
 * Optional strings go through text(), so an absent one reads "(none)", while an empty one leaves
 * the line ending in a space.
 */
#pragma once
// Delegates of both registration flows that note every message as "name arg ...", with the thread
// it reached them on.

#include <string>
#include <vector>

#include "login/register/SorvRegisterSdk.h"
#include "login/register/SorvRegisterSdk_v2.h"
#include "tests/login/register/RegisterFlowFixture.h"

namespace sorvel::test {

class RegisterRecorder : public SorvRegisterDelegate, public CallLog {
 public:
  void regStep0_secc() override { add("regStep0_secc"); }
  void regStep0_accountFailed(const Text& n, int32_t e) override {
    add("regStep0_accountFailed " + text(n) + " " + std::to_string(e));
  }
  void regStep1_secc(const Text& t) override { add("regStep1_secc " + text(t)); }
  // Only the length is logged, so a three-byte picture reads "regStep1_needPic 3" and tests need
  // not spell out its bytes.
  void regStep1_needPic(const std::vector<uint8_t>& p) override { add("regStep1_needPic " + std::to_string(p.size())); }
  void regStep1_upSms(const Text& n, const Text& m) override { add("regStep1_upSms " + text(n) + " " + text(m)); }
  void regStep1_jumpUrl(const Text& u) override { add("regStep1_jumpUrl " + text(u)); }
  void regStep1_notRecvUpSms(uint16_t a, uint16_t b) override {
    add("regStep1_notRecvUpSms " + std::to_string(a) + " " + std::to_string(b));
  }
  void regStep1_nextResentTime(uint16_t a, uint16_t b) override {
    add("regStep1_nextResentTime " + std::to_string(a) + " " + std::to_string(b));
  }
  void regStep2_secc() override { add("regStep2_secc"); }
  void regStep2_codeFailed(const Text& n) override { add("regStep2_codeFailed " + text(n)); }
  void regStep3_secc(const std::string& a, const Text& p) override { add("regStep3_secc " + a + " " + text(p)); }
  void regStep3_pwdFailed(const Text& n) override { add("regStep3_pwdFailed " + text(n)); }
  void regFailed(int32_t r, const Text& m) override { add("regFailed " + std::to_string(r) + " " + text(m)); }
};

class RegisterRecorder_v2 : public SorvRegisterDelegate_v2, public CallLog {
 public:
  // The argument is ignored: answersAll switches the whole delegate at once, and a single method
  // cannot be declined on its own.
  bool answers(SorvRegisterDelegate_v2::Method) const override { return answersAll; }
  void regCheck_secc(int32_t f) override { add("regCheck_secc " + std::to_string(f)); }
  void regCheck_accountFailed(int32_t f, int32_t c, const Text& n) override {
    add("regCheck_accountFailed " + std::to_string(f) + " " + std::to_string(c) + " " + text(n));
  }
  // Shares its name with the overload above, so only the number of fields tells them apart in the
  // log: "regCheck_accountFailed 1 1 taken" there, "regCheck_accountFailed 1 taken" here.
  void regCheck_accountFailed(int32_t f, const Text& n) override {
    add("regCheck_accountFailed " + std::to_string(f) + " " + text(n));
  }
  void regReqSmsCode_secc(const Text& t) override { add("regReqSmsCode_secc " + text(t)); }
  void regReqSmsCode_needUpSms(const Text& n, const std::string& m) override {
    // Stored before add(): a test that has seen the line in calls() has passed the same lock and
    // can then read upSmsText. The line itself leaves the text out, so comparisons do not depend
    // on it.
    upSmsText = m;
    add("regReqSmsCode_needUpSms " + text(n));
  }
  void regReqSmsCode_nextResentTime(uint16_t a, uint16_t b) override {
    add("regReqSmsCode_nextResentTime " + std::to_string(a) + " " + std::to_string(b));
  }
  void regReqFailed_jumpUrl(const Text& u, const Text& n) override {
    add("regReqFailed_jumpUrl " + text(u) + " " + text(n));
  }
  void regReqFailed_jumpUrl(const Text& u) override { add("regReqFailed_jumpUrl " + text(u)); }
  void regCheckUpSms_secc() override { add("regCheckUpSms_secc"); }
  void regCheckUpSms_notRecv(uint16_t a, uint16_t b) override {
    add("regCheckUpSms_notRecv " + std::to_string(a) + " " + std::to_string(b));
  }
  void regCheckUpSms_codeFailed(const Text& n) override { add("regCheckUpSms_codeFailed " + text(n)); }
  void regCheckSmsCode_secc() override { add("regCheckSmsCode_secc"); }
  void regCheckSmsCode_codeFailed(const Text& n) override { add("regCheckSmsCode_codeFailed " + text(n)); }
  // Field order is account, number, password, as in "regGetAcctount_secc 13800138000 700001
  // Pass-2".
  void regGetAcctount_secc(const std::string& a, const std::string& j, const Text& p) override {
    add("regGetAcctount_secc " + a + " " + j + " " + text(p));
  }
  void regGetAcctount_pwdFailed(const Text& n) override { add("regGetAcctount_pwdFailed " + text(n)); }
  void regEmailActivation_secc(const Text& u) override { add("regEmailActivation_secc " + text(u)); }
  void regPhoneNoActivation_secc(const std::vector<uint8_t>& s) override {
    add("regPhoneNoActivation_secc " + std::to_string(s.size()));
  }
  void regFailed(int32_t r, const Text& m) override { add("regFailed " + std::to_string(r) + " " + text(m)); }

  bool answersAll = true;
  std::string upSmsText;
};

}  // namespace sorvel::test
