#pragma once
// The open-platform build's helper: its environment (the full helper's, with this build's version
// "0.5.5" and without the vendor identifier) and its user record, kept in this build's store with
// this build's day and version rule. It writes no log lines. The byte tools and the hardware
// address are the full helper's class operations.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "analytics/KwdRecords.h"

class KwdStore;

// The records of this build have the full build's fields (its events never read `wf`).
using Kwd4YdzEnv = KwdEnv;
using Kwd4YdzUser = KwdUser;

class Kwd4YdzHelper {
 public:
  static constexpr const char* kSdkVersion = "0.5.5";

  static Kwd4YdzHelper& getInstance();
  // Forgets the user record and the environment (tests).
  static void resetForTesting();

  std::shared_ptr<const Kwd4YdzEnv> getEnv() const;
  // The record after the rules, loaded from `store` on first use. Waits on the store's queue:
  // the client calls it at start-up, never from that queue.
  std::optional<Kwd4YdzUser> getUser(KwdStore& store);
  // The type of the record held now, 0 without one: what events read when they serialise.
  int32_t currentUserType() const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const KwdEnv> source_;  // the full helper's record this one was made from
  mutable std::shared_ptr<const Kwd4YdzEnv> env_;
  std::optional<Kwd4YdzUser> user_;
};
