/*
 * Drives the emulation, which answers length-based reads from HTTP response bodies, through tables
 * of steps with the expected result of each. A Runner turns a step into one call and its outcome
 * into a short text, so a whole exchange can be compared as strings. After the last step the bytes
 * and reads left over are checked too, which catches state that no result reveals. A second test
 * pins the wording and domain of the failures.
 */
#include "login/transport/HttpStreamEmulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sorvel::HttpStreamEmulation;
using Codes = HttpStreamEmulation::Codes;

// One step of an exchange and what it must give: "" (nothing), "read <tag> <first byte> <length>",
// or "error <code>".
struct Step {
  enum Op { Begin, Read, Body, EndAdapter, EndChannel, Drop, Ended };
  // The defaults let a step name just what matters to it; an omitted expectation means that the
  // call must give nothing.
  Step(Op o, uint32_t length = 0, int32_t t = 0, std::string e = "") : op(o), n(length), tag(t), expect(std::move(e)) {}
  Op op;
  uint32_t n;  // read length, or body bytes
  int32_t tag;
  std::string expect;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  size_t buffered;  // left at the end
  size_t pending;
};

// Owns one emulation and the byte counter for its bodies, so the steps of a case build on each
// other. Use a new Runner for each case, or leftover bytes and waiting reads would leak into the
// next.
class Runner {
 public:
  std::string run(const Step& s) {
    switch (s.op) {
      case Step::Begin: e.beginExchange(); return "";
      case Step::Drop: e.dropReads(); return "";
      case Step::Ended: {
        const auto codes = e.endedWith();
        return !codes ? "open" : *codes == Codes::Adapter ? "ended" : "ended (channel)";
      }
      case Step::Read: {
        auto r = e.read(s.n, s.tag);
        return r ? describe(*r) : "";
      }
      case Step::Body: {
        std::vector<uint8_t> bytes(s.n);
        // The counter runs on across bodies and exchanges. After a discarded body of 30 bytes the
        // next one starts at 30, so "read 1 30 4" proves that no old byte was served.
        for (auto& b : bytes) b = next++;
        if (auto error = e.append(bytes)) return "error " + std::to_string(error->code);
        return "";
      }
      case Step::EndAdapter:
      case Step::EndChannel: {
        // The end of a response has three outcomes: an error, nothing to do, or the waiting read
        // that it can now serve. The codes passed in choose the error numbers: with no read
        // waiting, Adapter gives -375 and Channel -479; with too few bytes, -390 and -495.
        auto served = e.endOfResponse(s.op == Step::EndAdapter ? Codes::Adapter : Codes::Channel);
        if (auto* error = std::get_if<sorvel::SorvNetworkError>(&served)) return "error " + std::to_string(error->code);
        if (std::holds_alternative<std::monostate>(served)) return "";
        return describe(std::get<HttpStreamEmulation::Read>(served));
      }
    }
    // Reached only by an op without a case above; no table expects this text, so such a step
    // fails.
    return "?";
  }
  static std::string describe(const HttpStreamEmulation::Read& r) {
    // The bytes of a body count up, so the first byte tells where in the body a read begins.
    for (size_t i = 1; i < r.data.size(); ++i) {
      // The cast makes the sum wrap as the counter does, so 255 followed by 0 counts as in order.
      // Bodies longer than 256 bytes need this.
      if (static_cast<uint8_t>(r.data[i - 1] + 1) != r.data[i]) return "read out of order";
    }
    return "read " + std::to_string(r.tag) + " " + (r.data.empty() ? "-" : std::to_string(r.data[0])) + " " +
           std::to_string(r.data.size());
  }
  HttpStreamEmulation e;
  uint8_t next = 0;
};

TEST(HttpStreamEmulation, ExchangesAsTheProtocolEngineDrivesThem) {
  // In the first case the 16-byte read finds an empty buffer and waits. The body brings bytes 0 to
  // 19, the end serves 0 to 15, and the later 4-byte read gets 16 to 19 at once. Unread bytes at
  // the end are a failure only if no read that took bytes was served in the exchange; an empty
  // read does not count, and beginning a new exchange forgets earlier ones. In the size case the
  // refused byte leaves the 65535 already held intact, so they can still be read.
  const Case cases[] = {
      {"the head's read waits for the end, the rest is then served at once",
       {{Step::Read, 16, 1},
        {Step::Body, 20},
        {Step::EndAdapter, 0, 0, "read 1 0 16"},
        {Step::Read, 4, 2, "read 2 16 4"}},
       0,
       0},
      {"no read waiting when the response ends", {{Step::Body, 8}, {Step::EndAdapter, 0, 0, "error -375"}}, 8, 0},
      {"the same through the stand-alone channel", {{Step::Body, 8}, {Step::EndChannel, 0, 0, "error -479"}}, 8, 0},
      {"a body too short for the waiting read",
       {{Step::Read, 16, 1}, {Step::Body, 10}, {Step::EndAdapter, 0, 0, "error -390"}},
       10,
       1},
      {"the same through the stand-alone channel",
       {{Step::Read, 16, 1}, {Step::Body, 10}, {Step::EndChannel, 0, 0, "error -495"}},
       10,
       1},
      {"only the first of several waiting reads is served at the end",
       {{Step::Read, 16, 1}, {Step::Read, 4, 2}, {Step::Body, 20}, {Step::EndAdapter, 0, 0, "read 1 0 16"}},
       4,
       1},
      {"a read the buffer can answer is served at once",
       {{Step::Body, 30}, {Step::Read, 16, 5, "read 5 0 16"}, {Step::Read, 16, 6}},
       14,
       1},
      {"a new exchange never answers with what is left of the last one",
       {{Step::Body, 30}, {Step::Begin}, {Step::Read, 4, 1}, {Step::Body, 4}, {Step::EndAdapter, 0, 0, "read 1 30 4"}},
       0,
       0},
      {"a closed connection forgets its waiting reads",
       {{Step::Read, 16, 1}, {Step::Drop}, {Step::Body, 16}, {Step::EndAdapter, 0, 0, "error -375"}},
       16,
       0},
      {"a reader served while the body arrived: its end is no failure",
       {{Step::Body, 20}, {Step::Read, 16, 1, "read 1 0 16"}, {Step::Read, 4, 2, "read 2 16 4"}, {Step::EndAdapter}},
       0,
       0},
      {"the same, and the rest still answers a later read",
       {{Step::Body, 20}, {Step::Read, 16, 1, "read 1 0 16"}, {Step::EndChannel}, {Step::Read, 4, 2, "read 2 16 4"}},
       0,
       0},
      {"a read of the last exchange does not carry over to the next",
       {{Step::Body, 20},
        {Step::Read, 16, 1, "read 1 0 16"},
        {Step::Begin},
        {Step::Body, 8},
        {Step::EndAdapter, 0, 0, "error -375"}},
       8,
       0},
      {"an empty read takes nothing from the response",
       {{Step::Body, 8}, {Step::Read, 0, 1, "read 1 - 0"}, {Step::EndAdapter, 0, 0, "error -375"}},
       8,
       0},
      {"an empty read is served from an empty buffer", {{Step::Read, 0, 3, "read 3 - 0"}}, 0, 0},
      {"a response says it ended until the next exchange; a read it cannot serve then fails at its end again",
       {{Step::Ended, 0, 0, "open"},
        {Step::Read, 16, 1},
        {Step::Body, 20},
        {Step::EndAdapter, 0, 0, "read 1 0 16"},
        {Step::Ended, 0, 0, "ended"},
        {Step::Read, 8, 2},
        {Step::EndAdapter, 0, 0, "error -390"},
        {Step::Begin},
        {Step::Ended, 0, 0, "open"},
        {Step::Body, 4},
        {Step::EndChannel, 0, 0, "error -495"},
        {Step::Ended, 0, 0, "ended (channel)"}},
       4,
       1},
      {"the size cap holds the protocol's longest frame and no byte more",
       {{Step::Body, 0xFFFF}, {Step::Body, 1, 0, "error -1103"}, {Step::Read, 0xFFFF, 1, "read 1 0 65535"}},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    // Goes on after a mismatch, so the later steps of a case are reported as well; the step number
    // tells them apart.
    for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(r.run(c.steps[i]), c.steps[i].expect) << "step " << i;
    EXPECT_EQ(r.e.bufferedBytes(), c.buffered);
    EXPECT_EQ(r.e.pendingReads(), c.pending);
  }
}

TEST(HttpStreamEmulation, FailuresCarryTheSystemsMessages) {
  HttpStreamEmulation e;
  const std::vector<uint8_t> body(5, 0);
  ASSERT_FALSE(e.append(body));
  auto none = e.endOfResponse(Codes::Adapter);
  // std::get throws if the result holds something other than an error, so a response served by
  // mistake also fails the test.
  EXPECT_EQ(std::get<sorvel::SorvNetworkError>(none).localizedDescription,
            "status error. rspDatalen=5, but rspReadArray=nil");
  EXPECT_EQ(std::get<sorvel::SorvNetworkError>(none).domain, sorvel::SorvNetworkError::kSorvelSdkDomain);
  // Five bytes cannot answer 16, so the read waits and nothing is returned. The failed end before
  // it consumed nothing: the second end still counts 5 bytes, but now finds a waiting read and
  // takes the other failure.
  EXPECT_FALSE(e.read(16, 1));
  auto shortBody = e.endOfResponse(Codes::Adapter);
  EXPECT_EQ(std::get<sorvel::SorvNetworkError>(shortBody).localizedDescription,
            "Do not have enough data, datalen=5, readLen=16");
}

}  // namespace
