#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/QueueCore.h"
#include "platform/dispatch/SteadyDeadline.h"
#include "platform/log/SystemLog.h"

namespace platform {

namespace {

struct MainHolder {
  std::shared_ptr<DispatchQueue::Impl> impl;
  std::shared_ptr<DispatchQueue> queue;
  std::atomic<bool> stopRequested{false};
  // The driver is read on every post to the main queue: the flag spares the lock without one.
  std::atomic<bool> hasDriver{false};
  std::mutex driverMutex;
  std::shared_ptr<const MainQueue::Driver> driver;

  std::shared_ptr<const MainQueue::Driver> currentDriver() {
    if (!hasDriver.load()) return nullptr;
    std::lock_guard lock(driverMutex);
    return driver;
  }

  MainHolder() : impl(std::make_shared<DispatchQueue::Impl>()) {
    impl->label = "main";
    impl->isMain = true;
    queue = std::make_shared<DispatchQueue>(impl);
  }
};

// Never destroyed: work on other threads may still post to the main queue while statics go away.
MainHolder& mainHolder() {
  static MainHolder* holder = new MainHolder;
  return *holder;
}

bool mayRunMainLoop(const char* what) {
  if (!isMainThread()) {
    systemLog(std::string("dispatch: MainQueue::") + what + " called off the main thread; ignored");
    return false;
  }
  if (dispatch_detail::mainItemDepth() > 0) {
    // Running the loop from inside main-queue work would run other items in the middle of it.
    systemLog(std::string("dispatch: MainQueue::") + what + " called from main-queue work; ignored");
    return false;
  }
  return true;
}

constexpr std::chrono::milliseconds kRunUntilSlice{2};

}  // namespace

namespace dispatch_detail {

Impl& mainImpl() { return *mainHolder().impl; }

void wakeDriver(const Impl& impl) {
  if (!impl.isMain) return;
  if (auto d = mainHolder().currentDriver(); d && d->wake) d->wake();
}

}  // namespace dispatch_detail

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainHolder().queue; }

void MainQueue::setDriver(std::optional<Driver> driver) {
  MainHolder& holder = mainHolder();
  std::lock_guard lock(holder.driverMutex);
  holder.driver = driver ? std::make_shared<const Driver>(std::move(*driver)) : nullptr;
  holder.hasDriver.store(holder.driver != nullptr);
}

bool MainQueue::hasDriver() { return mainHolder().hasDriver.load(); }

void MainQueue::run() {
  if (!mayRunMainLoop("run")) return;
  MainHolder& holder = mainHolder();
  if (auto d = holder.currentDriver()) {
    // Work posted before the loop started has woken nobody yet.
    runUntilIdle();
    while (!holder.stopRequested.load()) d->iterate(std::chrono::milliseconds(-1));
    holder.stopRequested.store(false);
    return;
  }
  asio::io_context& io = holder.impl->io;
  auto keep = asio::make_work_guard(io);
  // A stop() that came first is kept for this run, so a stop racing the start is not lost.
  while (!holder.stopRequested.load()) {
    io.restart();
    dispatch_detail::turnCatching(*holder.impl, [&] { return io.run(); });
  }
  holder.stopRequested.store(false);
}

void MainQueue::stop() {
  MainHolder& holder = mainHolder();
  holder.stopRequested.store(true);
  // Stopped from inside the loop: io.stop() from here could land between run()'s check of the flag
  // and its restart(), which would clear it and leave the loop running.
  asio::post(holder.impl->io, [impl = holder.impl.get()] { impl->io.stop(); });
  dispatch_detail::wakeDriver(*holder.impl);
}

std::size_t MainQueue::runUntilIdle() {
  if (!mayRunMainLoop("runUntilIdle")) return 0;
  auto& impl = dispatch_detail::mainImpl();
  std::size_t total = 0;
  for (;;) {
    impl.io.restart();
    std::size_t ran = dispatch_detail::turnCatching(impl, [&] { return impl.io.poll(); });
    total += ran;
    if (ran == 0) return total;
  }
}

bool MainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  if (!mayRunMainLoop("runUntil")) return predicate();
  auto& impl = dispatch_detail::mainImpl();
  asio::io_context& io = impl.io;
  // Real time on purpose: the time-out bounds how long a test waits, whatever the installed clock.
  const auto deadline = steadyDeadline(std::chrono::steady_clock::now(), timeout);
  auto keep = asio::make_work_guard(io);
  const auto driver = mainHolder().currentDriver();
  for (;;) {
    if (predicate()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (driver) {
      // The driver's loop runs main-queue work when woken, and its own events besides.
      io.restart();
      dispatch_detail::turnCatching(impl, [&] { return io.poll(); });
      if (predicate()) return true;
      driver->iterate(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(deadline - now, kRunUntilSlice)));
      continue;
    }
    io.restart();
    // Short slices: the predicate may turn true on another thread without posting anything here.
    dispatch_detail::turnCatching(impl, [&] {
      return io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kRunUntilSlice));
    });
  }
}

void MainQueue::shutDown() { dispatch_detail::shutDownMain(dispatch_detail::mainImpl()); }

void MainQueue::resetForTesting() {
  if (!mayRunMainLoop("resetForTesting")) return;
  dispatch_detail::reopenMain(dispatch_detail::mainImpl());
  dispatch_detail::mainImpl().epoch.fetch_add(1);
  mainHolder().stopRequested.store(false);
  // Drain the dropped items now so they release what they hold.
  runUntilIdle();
}

}  // namespace platform
