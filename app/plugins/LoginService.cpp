#include "app/plugins/LoginService.h"

LoginService& LoginService::sharedLoginService() {
  static LoginService service;  // made once, on first use (the language's guard)
  return service;
}
