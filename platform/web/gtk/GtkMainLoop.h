#pragma once
// GTK's loop and the main queue as one loop on the main thread: posting to the main queue wakes
// GTK's loop (an eventfd it watches), which then runs the queue's ready work, so work posted from
// any thread and the platform clock's timers run on the GTK thread, between GTK's own events.
// MainQueue::run turns GTK's loop, and MainQueue::stop (Application::terminate) ends it.

namespace platform {

class GtkMainLoop {
 public:
  // Opens the display; false when there is none (GTK then stays unused). Main thread.
  static bool initialize();
  // Makes GTK's loop the main queue's driver (initialize first). Main thread, no loop running.
  static void install();
  static void uninstall();
};

}  // namespace platform
