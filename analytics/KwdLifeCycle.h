/*
 * Ties a client to the application's notifications and unties it again. The first function
 * registers one observer per notification and returns their tokens; the caller keeps these and
 * hands them to the second. The observers hold the client by reference, so they must be removed
 * before it is destroyed.
 */
#pragma once
// Both clients follow the app's five life-cycle notifications with handlers of the same names;
// the tokens go back to the notification centre when the client goes.

#include <vector>

#include "platform/app/Application.h"
#include "platform/notify/NotificationCenter.h"

template <class Client>
std::vector<platform::NotificationCenter::Token> KwdObserveApplication(Client& client) {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::vector<platform::NotificationCenter::Token> tokens;
  auto observe = [&](const char* name, void (Client::*handler)()) {
    // `handler` is captured by value because the parameter is gone once `observe` returns, long
    // before a notification calls it.
    tokens.push_back(
        center.addObserver(name, nullptr, [&client, handler](const platform::Notification&) { (client.*handler)(); }));
  };
  observe(platform::kApplicationWillResignActiveNotification, &Client::onWillApplicationResignActive);
  observe(platform::kApplicationDidEnterBackgroundNotification, &Client::onWillApplicationEnterBackground);
  observe(platform::kApplicationDidBecomeActiveNotification, &Client::onDidApplicationBecomeActive);
  observe(platform::kApplicationWillEnterForegroundNotification, &Client::onWillApplicationEnterForeground);
  observe(platform::kApplicationWillTerminateNotification, &Client::onWillApplicationWillTerminate);
  return tokens;
}

inline void KwdStopObserving(const std::vector<platform::NotificationCenter::Token>& tokens) {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (auto token : tokens) center.removeObserver(token);
}
