/*
 * Puts the collector's behaviour on top of an HttpPeer, which holds both the scripted replies and
 * the recorded requests. Nothing decoded is stored: uploads() deciphers the recorded requests
 * afresh on each call, and events() flattens its result. A test therefore sets the script, lets
 * the client run, waits with waitForUploads and then reads.
 */
#include "tests/peers/AnalyticsCollectorPeer.h"

#include <thread>

namespace kuile::test {

AnalyticsCollectorPeer::AnalyticsCollectorPeer(std::string rc4Key, std::string address)
    : key_(std::move(rc4Key)), http_(std::move(address)) {
  script({HttpReply::withStatus(200)});
}

void AnalyticsCollectorPeer::script(std::vector<HttpReply> replies) {
  // The list is needed for both paths, so only the last use may move it.
  http_.script(kReportPath, replies);
  http_.script(kOpenPlatformPath, std::move(replies));
}

HttpReply AnalyticsCollectorPeer::configReply(const std::string& json, const std::string& encodingHeader) const {
  HttpReply r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  if (encodingHeader.empty()) {
    r.body = json;
  } else {
    r.body = rc4Text(json, key_);
    r.headers.emplace_back("Content-Encoding", encodingHeader);
  }
  return r;
}

std::vector<AnalyticsCollectorPeer::Upload> AnalyticsCollectorPeer::uploads() const {
  std::vector<Upload> out;
  for (const auto& req : http_.requests()) {
    if (req.path != kReportPath && req.path != kOpenPlatformPath) continue;
    // Names are looked up in lower case; a missing header reads as empty and so fails the
    // comparisons below.
    auto header = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::string() : it->second;
    };
    Upload u;
    u.path = req.path;
    u.decoded = decodeUpload(req.body, header("content-encoding"), key_);
    // Deviations are added to the upload's problems instead of stopping, so a test sees all of
    // them beside the decoded events.
    if (req.method != "POST") u.decoded.problems.push_back("method " + req.method);
    if (header("content-type") != "json") u.decoded.problems.push_back("Content-Type " + header("content-type"));
    if (header("connection") != "keep-alive") u.decoded.problems.push_back("Connection " + header("connection"));
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<platform::Json> AnalyticsCollectorPeer::events() const {
  std::vector<platform::Json> out;
  for (const auto& u : uploads()) {
    // An upload whose events are not an array adds nothing here; its problems are found through
    // uploads().
    if (const auto* a = u.decoded.events.asArray()) out.insert(out.end(), a->begin(), a->end());
  }
  return out;
}

bool AnalyticsCollectorPeer::waitForUploads(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_.requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look after the deadline catches a request that came in during the final sleep, and
  // makes a zero timeout a plain check.
  return http_.requests().size() >= count;
}

}  // namespace kuile::test
