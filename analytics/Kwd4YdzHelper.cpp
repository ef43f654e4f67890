/*
 * Derives this build's environment from the full helper's and keeps one user record, with a single
 * mutex guarding both. The environment is a cached copy, rebuilt when the full helper hands out a
 * different record object. The user record is loaded by getUser, and until that has succeeded
 * currentUserType answers 0.
 */
#include "analytics/Kwd4YdzHelper.h"

#include "analytics/KwdHelper.h"
#include "analytics/KwdSessionState.h"
#include "analytics/KwdStore.h"

Kwd4YdzHelper& Kwd4YdzHelper::getInstance() {
  static auto* instance = new Kwd4YdzHelper();
  return *instance;
}

void Kwd4YdzHelper::resetForTesting() {
  Kwd4YdzHelper& h = getInstance();
  std::lock_guard guard(h.mutex_);
  h.source_.reset();
  h.env_.reset();
  h.user_.reset();
}

std::shared_ptr<const Kwd4YdzEnv> Kwd4YdzHelper::getEnv() const {
  auto source = KwdHelper::getInstance().getEnv();
  std::lock_guard guard(mutex_);
  if (source != source_ || !env_) {
    Kwd4YdzEnv env = *source;
    env.sdk_version = kSdkVersion;
    env.ifv.reset();
    env.wf.reset();
    env_ = std::make_shared<const Kwd4YdzEnv>(std::move(env));
    source_ = std::move(source);
  }
  return env_;
}

std::optional<Kwd4YdzUser> Kwd4YdzHelper::getUser(KwdStore& store) {
  std::optional<Kwd4YdzUser> user;
  {
    // The lock ends with this block because getEnv takes the same non-recursive mutex; holding it
    // further down would deadlock.
    std::lock_guard guard(mutex_);
    user = user_;
  }
  if (!user) {
    const auto env = getEnv();
    user = store.loadUser(Kwd4YdzUser{env->deviceid, 0, env->app_version, KwdNowSeconds()});
    if (!user) return std::nullopt;
  }
  if (applyUserRules(*user, getEnv()->app_version, KwdNowSeconds(), true)) store.storeUser(*user);
  std::lock_guard guard(mutex_);
  user_ = user;
  return user;
}

int32_t Kwd4YdzHelper::currentUserType() const {
  std::lock_guard guard(mutex_);
  return user_ ? user_->userType : 0;
}
