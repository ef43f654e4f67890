/*
 * Checks that a posted notification reaches the observers whose name and sender match, with its
 * payload, until they are removed, even from inside their own callback.
 */
#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>

namespace {
using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenter, DeliversByNameAndSenderUntilRemoved) {
  NotificationCenter center;
  int a = 0, b = 0;
  int senderA = 0, senderB = 0;
  std::string seenInfo;
  // A null sender matches posts from any sender, or from none.
  auto anySender = center.addObserver("N", nullptr, [&](const Notification& n) {
    ++a;
    if (auto* s = std::any_cast<std::string>(&n.userInfo)) seenInfo = *s;
  });
  // The sender's address serves only as an identity. The token is dropped, so this observer stays
  // registered to the end.
  center.addObserver("N", &senderA, [&](const Notification&) { ++b; });

  center.post("N", &senderB, std::string("info"));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(seenInfo, "info");
  center.post("N", &senderA);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  center.post("Other");
  EXPECT_EQ(a, 2);

  center.removeObserver(anySender);
  center.post("N", &senderA);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhilePosting) {
  NotificationCenter center;
  int calls = 0;
  // Declared ahead of the lambda, which captures it by reference and reads the real token only
  // when the first post runs it.
  NotificationCenter::Token t = 0;
  t = center.addObserver("N", nullptr, [&](const Notification&) {
    ++calls;
    center.removeObserver(t);
  });
  center.post("N");
  center.post("N");
  EXPECT_EQ(calls, 1);
}

}  // namespace
