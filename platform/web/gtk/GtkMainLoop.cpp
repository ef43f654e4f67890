#include "platform/web/gtk/GtkMainLoop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"

namespace platform {
namespace {

// Made once and never closed: other threads may post (and so wake) at any time, even at exit.
int wakeFd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

guint& watchId() {
  static guint id = 0;
  return id;
}

gboolean onWake(gint fd, GIOCondition, gpointer) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Runs what is ready now; work it posts wakes the loop again, so GTK's events are not starved
  // for longer than one batch.
  MainQueue::runUntilIdle();
  return G_SOURCE_CONTINUE;
}

void wake() {
  const uint64_t one = 1;
  // A full counter already means "awake": nothing is lost when the write cannot add to it.
  while (::write(wakeFd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

gboolean onTimeout(gpointer fired) {
  *static_cast<bool*>(fired) = true;
  return G_SOURCE_REMOVE;
}

void iterate(std::chrono::milliseconds maxWait) {
  if (maxWait.count() < 0) {
    g_main_context_iteration(nullptr, TRUE);
    return;
  }
  if (maxWait.count() == 0) {
    g_main_context_iteration(nullptr, FALSE);
    return;
  }
  bool fired = false;
  const guint timer = g_timeout_add(static_cast<guint>(maxWait.count()), onTimeout, &fired);
  g_main_context_iteration(nullptr, TRUE);
  if (!fired) g_source_remove(timer);
}

}  // namespace

bool GtkMainLoop::initialize() {
  KUILE_MAIN_THREAD_ONLY();
  static const bool opened = gtk_init_check(nullptr, nullptr);
  return opened;
}

void GtkMainLoop::install() {
  KUILE_MAIN_THREAD_ONLY();
  if (wakeFd() < 0) return;
  if (watchId() == 0) watchId() = g_unix_fd_add(wakeFd(), G_IO_IN, onWake, nullptr);
  MainQueue::setDriver(MainQueue::Driver{wake, iterate});
  wake();  // work posted before now
}

void GtkMainLoop::uninstall() {
  KUILE_MAIN_THREAD_ONLY();
  MainQueue::setDriver(std::nullopt);
  if (watchId() != 0) {
    g_source_remove(watchId());
    watchId() = 0;
  }
}

}  // namespace platform
