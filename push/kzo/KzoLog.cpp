/*
 * Turns a failed check into two system log lines and then returns normally.
 */
#include "push/kzo/KzoLog.h"

#include <string>

#include "platform/log/SystemLog.h"

namespace yrk {

// With operation "op", number 3 and condition "n > 0", the second line reads "exception.reason=
// op, 3: assert(n > 0) fail!".
void kzoCheckFailed(std::string_view operation, int number, std::string_view condition) {
  std::string name = "exception.name= ";
  name.append(kKzoExceptionName);
  platform::systemLog(name);
  std::string reason = "exception.reason= ";
  reason.append(operation);
  reason.append(", ");
  reason.append(std::to_string(number));
  reason.append(": assert(");
  reason.append(condition);
  reason.append(") fail!");
  platform::systemLog(reason);
}

}  // namespace yrk
