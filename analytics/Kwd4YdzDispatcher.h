#pragma once
// The open-platform build's upload: the full build's upload class with this build's values (queue
// "Kwd4YdzHttpDispatcher", report address "/jyconnectutil/sdk", its own cipher key and time-out,
// no log lines). A reply object goes to the reply handler (this build's configuration holder).

#include "analytics/KwdDispatcher.h"

class Kwd4YdzDispatcher : public KwdDispatcher {
 public:
  static Kwd4YdzDispatcher& getInstance();
  static void resetForTesting();  // drains the queue and forgets the dispatcher

  Kwd4YdzDispatcher();
};
