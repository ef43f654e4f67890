/*
 * Turns the adapter's callbacks into text lines that a test can wait for and compare, and keeps
 * the received bytes and error objects beside them. Each payload is stored before its line is
 * added, so a test that has waited for a line finds the matching payload in data() or errors(). A
 * read hook runs last, after its read is recorded, so whatever it triggers comes later in the
 * record.
 */
#pragma once
// A delegate of the network adapter that writes each event as a line ("connected 127.0.0.2:80",
// "read 1 16", "error -310 <message>", "disconnected") and lets a test react to reads as the
// protocol engine does.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "login/transport/SocketNetworkAdapter.h"
#include "tests/support/EventLines.h"

namespace kuile::test {

class AdapterRecorder : public sorvel::SocketNetworkAdapterProtocol {
 public:
  using ReadHook = std::function<void(sorvel::SocketNetworkAdapter&, int32_t tag)>;

  void onSocket(sorvel::SocketNetworkAdapter& a, std::vector<uint8_t> data, int32_t tag) override {
    {
      std::lock_guard lock(mutex_);
      data_.push_back(data);
    }
    add("read " + std::to_string(tag) + " " + std::to_string(data.size()));
    // The hook is copied under the lock and called after its release. A hook that asks for the
    // next read may be answered on the same thread, which re-enters this method; std::mutex is not
    // recursive, so holding it here would deadlock.
    ReadHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = onRead;
    }
    if (hook) hook(a, tag);
  }
  void onSocket(sorvel::SocketNetworkAdapter&, const sorvel::SorvNetworkError& error) override {
    {
      std::lock_guard lock(mutex_);
      errors_.push_back(error);
    }
    add("error " + std::to_string(error.code) + " " + error.localizedDescription);
  }
  void onSocketDidDisconnect(sorvel::SocketNetworkAdapter&) override { add("disconnected"); }
  void onSocket(sorvel::SocketNetworkAdapter&, const std::string& host, uint16_t port) override {
    add("connected " + host + ":" + std::to_string(port));
  }

  void add(std::string line) { lines_.add(std::move(line)); }
  void setOnRead(ReadHook hook) {
    std::lock_guard lock(mutex_);
    onRead = std::move(hook);
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return lines_.waitFor(n, timeout);
  }
  std::vector<std::string> events() const { return lines_.snapshot(); }
  std::vector<std::vector<uint8_t>> data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<sorvel::SorvNetworkError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  EventLines lines_;
  mutable std::mutex mutex_;  // guards what follows
  std::vector<std::vector<uint8_t>> data_;
  std::vector<sorvel::SorvNetworkError> errors_;
  ReadHook onRead;
};

}  // namespace kuile::test
