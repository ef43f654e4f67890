#pragma once
// The log server on loopback: takes POST "/cgi-bin/sorv_proxy_log", deciphers both layers of each
// log package with the test side's own cipher (the outer one under the 16 bytes in front, the inner
// one under the key of a ticket it knows, else the built-in key), checks the inner head, splits a
// day file into its records and inflates each, and answers a scripted status (or stays silent).
// Packages are kept in arrival order.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/support/login/TestCipher.h"

namespace kuile::test {

struct LogPackageSeen {
  std::string path;
  std::chrono::steady_clock::time_point arrival;
  // Outer layer.
  bool outerOk = false;
  uint32_t uin = 0;
  uint32_t appid = 0;
  std::vector<uint8_t> ticket;
  // Inner layer.
  bool innerOk = false;     // deciphered and its head checked (magic, zeros, length)
  bool builtInKey = false;  // deciphered under the built-in key
  uint32_t length = 0;      // the head's length field
  uint32_t innerUin = 0;
  uint32_t innerAppid = 0;
  uint32_t createTime = 0;
  uint8_t type = 0xFF;
  std::vector<uint8_t> data;
  // Type 1: the records of the day file, inflated; recordsOk is false when one does not read.
  bool recordsOk = false;
  std::vector<std::string> lines;
};

class LogServerPeer {
 public:
  static constexpr const char* kPath = "/cgi-bin/sorv_proxy_log";

  explicit LogServerPeer(std::string address = "127.0.0.1");

  // "http://<address>:<port>"
  std::string baseUrl() const;
  uint16_t port() const { return http_.port(); }

  // Statuses for packages in order (the last repeats; 200 by default); 0 means silence.
  void scriptStatus(std::vector<int> statuses);
  // Each answer waits this long first (to show that uploads wait for each other).
  void setAnswerDelay(std::chrono::milliseconds delay);
  void setBuiltInKey(const TeaKey& key);
  // The inner key of packages that carry this ticket.
  void addTicketKey(std::vector<uint8_t> ticket, const TeaKey& key);

  std::vector<LogPackageSeen> packages() const;
  bool waitForPackages(std::size_t n, std::chrono::milliseconds timeout) const;

  // The deciphering alone, for tests that hold a package in hand.
  LogPackageSeen decode(const std::vector<uint8_t>& body) const;
  // Splits a day file's records and inflates each; none when a record does not read.
  static std::optional<std::vector<std::string>> splitRecords(const std::vector<uint8_t>& data);

 private:
  HttpPeerReply handle(const HttpPeerRequest& request);

  mutable std::mutex mutex_;
  std::vector<int> statuses_{200};
  std::size_t next_ = 0;
  std::chrono::milliseconds delay_{0};
  TeaKey builtInKey_{};
  std::map<std::vector<uint8_t>, TeaKey> ticketKeys_;
  std::vector<LogPackageSeen> packages_;
  ScriptedHttpPeer http_;  // last: its threads go first
};

}  // namespace kuile::test
