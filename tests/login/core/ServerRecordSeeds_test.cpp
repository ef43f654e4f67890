// Seed replies for the fuzz targets of the server records and the server head, made by the test
// side's encoders. Every seed must read whole through the library. With KUILE_FUZZ_CORPUS_DIR set
// to the repository's fuzz/corpus folder, the test also writes them there:
//   KUILE_FUZZ_CORPUS_DIR=$PWD/fuzz/corpus build/<dir>/tests/login_core_tests --gtest_filter='ServerRecordSeeds*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/core/SorvPkgHead.h"
#include "login/core/SorvTlvFactory.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/ServerRecords.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
namespace kt = kuile::test;

// Puts the records back to back with no separator or count, so a reader finds the next one only by
// consuming the previous one exactly.
Bytes join(std::initializer_list<Bytes> records) {
  Bytes out;
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The keys serve as trace labels and as file names in the corpus. The values are fixed, so calling
// this again to write the files gives the same bytes that were checked.
std::map<std::string, Bytes> recordSeeds() {
  // Besides typical fields the seeds hold edge shapes: picture_challenge has 0x165 once with two
  // pairs and once with none, servers_and_clock leaves out an optional field of 0x173, and
  // challenge is a single record.
  return {
      {"failed_login", join({kt::ServerTlv0x146{1, 1, "Login failed", "Wrong password", 0, ""}.encode(),
                             kt::ServerTlvClock{0x17, 0, 1700000000, 0x0A000001, 5000, {}}.encode(),
                             kt::ServerTlv0xa{0, 1, "old"}.encode()})},
      {"picture_challenge", join({kt::ServerTlvRaw{0x104, Bytes(24, 0x31)}.encode(),
                                  kt::ServerTlv0x105{Bytes(16, 0x50), Bytes(64, 0x89)}.encode(),
                                  kt::ServerTlv0x165{{{"title", "Enter the code"}, {"tip", "Four letters"}}}.encode(),
                                  kt::ServerTlv0x165{}.encode()})},
      {"success_inner_list",
       join({kt::ServerTlvRaw{0x10a, Bytes(48, 0x7E)}.encode(), kt::ServerTlvRaw{0x143, Bytes(32, 0x44)}.encode(),
             kt::ServerTlv0x11d{42, Bytes(16, 0x4B), Bytes(24, 0x53)}.encode(),
             kt::ServerTlv0x113{10001, 0, "alice"}.encode(), kt::ServerTlv0x11a{1, 20, 1, "Alice"}.encode(),
             kt::ServerTlv0x118{0, "alice"}.encode(), kt::ServerTlv0x11f{100, 1, 0}.encode(),
             kt::ServerTlv0x138{{{0x40, 86400, 0}, {0x10a, 3600, 0}}}.encode(),
             kt::ServerTlv0x16c{{{"a.example", {1, 2, 3}}}}.encode(), kt::ServerTlv0x186{1, 0}.encode(),
             kt::ServerTlv0x149{1, "Notice", "Hello", "https://example.invalid/"}.encode(),
             kt::ServerTlv0x132{Bytes(20, 0x41), 7200, {0x0F}}.encode(),
             kt::ServerTlv0x125{{0x0F}, Bytes(16, 0x6B)}.encode(),
             kt::ServerTlv0x167{1, 2, "https://face.example/1.png"}.encode()})},
      {"servers_and_clock",
       join({kt::ServerTlv0x173{1, std::nullopt, {{1, "tcp.example", 8000}, {2, "http.example", 80}, {9, "x", 1}}}
                 .encode(),
             kt::ServerTlv0x140{0, "login.example", 443, {0, 0}}.encode(),
             kt::ServerTlvClock{0x130, 0, 1700000000, 0, 0, {1, 2, 3, 4}}.encode(),
             kt::ServerTlv0x150{3, 1}.encode()})},
      {"sms_steps",
       join({kt::ServerTlv0x178{"86", "138****0000", 1, 5, 60}.encode(), kt::ServerTlv0x17b{3, 120}.encode(),
             kt::ServerTlv0x17d{1, "guide", 2, "more"}.encode(), kt::ServerTlv0x182{1, 4, 300}.encode(),
             kt::ServerTlv0x126{1, Bytes(8, 0x3C)}.encode(), kt::ServerTlv0x129{30, 60, "138"}.encode(),
             kt::ServerTlv0x179{"https://verify.example/"}.encode(),
             kt::ServerTlvRaw{0x17e, {'m', 's', 'g'}}.encode()})},
      {"challenge", kt::ServerTlv0x122{{2}, {0x01, 0x00, 0x01}, {0x42}, {0x10}, {}}.encode()},
  };
}

// The login seed is 13 bytes, 2 + 2 + 2 + 4 + 2 + 1, and ends with the head. The transfer seed
// writes the same fields and then one more byte as a body, so a head followed by further data is
// covered as well.
std::map<std::string, Bytes> headSeeds() {
  kt::RecordWriter login, transfer;
  login.u16(kSorvPkgVersion).u16(kSorvCmdLogin).u16(0).u32(10001).u16(0).u8(0);
  transfer.u16(kSorvPkgVersion).u16(kSorvCmdTransfer).u16(1).u32(0).u16(0xFFFF).u8(3).u8(0x02);
  return {{"login_head", login.data()}, {"transfer_head_and_body", transfer.data()}};
}

// Each seed becomes one file named after its key, and an existing file of that name is
// overwritten. Binary mode keeps the bytes unchanged.
void writeAll(const std::filesystem::path& dir, const std::map<std::string, Bytes>& seeds) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

class ServerRecordSeedsTest : public test::QuietLogTest {};

// Walks each record seed from tag to tag until no bytes are left, then decodes each head seed
// once. Writing the corpus comes last and only on request.
TEST_F(ServerRecordSeedsTest, EverySeedReadsWhole) {
  for (const auto& [name, bytes] : recordSeeds()) {
    SCOPED_TRACE(name);
    std::span<const uint8_t> in(bytes);
    size_t records = 0;
    while (!in.empty()) {
      kt::RecordReader head(in);
      auto tag = head.u16();
      // The reader works on its own view, so the tag is taken off `in` separately afterwards. A
      // single stray byte at the end of a seed is too short for a tag and fails here.
      ASSERT_TRUE(tag);
      in = in.subspan(2);
      // The tag picks the decoder, which starts right after it and has to move `in` past the rest
      // of the record. If it stopped short or ran over, the next tag would be read from the wrong
      // place. A failure prints the tag in hex, 0x146 as 146.
      ASSERT_EQ(SorvTlvFactory::initTlvWithTag(*tag)->decode(in), 0) << std::hex << *tag;
      ++records;
    }
    // An empty seed would skip the loop and pass without testing anything.
    EXPECT_GT(records, 0u);
  }
  for (const auto& [name, bytes] : headSeeds()) {
    // A new head for each seed, so no field carries over from the one before.
    SorvPkgHead head = SorvPkgHead::initWithVerWithEcdh(kSorvPkgVersion, 0, 1);
    std::span<const uint8_t> in(bytes);
    EXPECT_EQ(head.decode(in), 0) << name;
  }

  // Without the variable nothing is written. A record seed that fails an ASSERT above ends the
  // test before this point, so a broken set of records does not reach the corpus; a failed EXPECT
  // on a head does not stop the writing.
  if (const char* dir = std::getenv("KUILE_FUZZ_CORPUS_DIR")) {
    writeAll(std::filesystem::path(dir) / "server_records", recordSeeds());
    writeAll(std::filesystem::path(dir) / "server_head", headSeeds());
  }
}

}  // namespace
}  // namespace sorvel
