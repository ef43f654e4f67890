#pragma once
// The head-picture editor screen (filled in with the editor).
#include "platform/ui/ViewController.h"

namespace openplatform {

struct SetHeadImageDelegate {};

class SetHeadImageViewController : public platform::ViewController {};

}  // namespace openplatform
