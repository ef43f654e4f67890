// kuile_login_server: the test login server as a program, for trying the app's sign-in by hand.
// It listens on loopback, knows the accounts given (password, picture code), asks a password login
// for a picture first, and prints each request it reads. Point kuile at it with the line it prints
// (KUILE_LOGIN_SERVER=127.0.0.1:PORT). Ends at the end of standard input or on Ctrl-C.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/login_server/SignInScript.h"

namespace {

constexpr const char* kUsage =
    "usage: kuile_login_server [--port N] [--account UIN:PASSWORD[:PICTURE-CODE]]... [--no-picture]\n"
    "  --port        the port on 127.0.0.1 (default: a free one)\n"
    "  --account     an account the server knows (default 10001:kuile-pass:4821); the picture code is\n"
    "                digits, drawn on the picture the page shows\n"
    "  --no-picture  a password login succeeds without a picture\n";

// Set by the signal handlers and by the input thread: a lock-free atomic serves both.
std::atomic<int> stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool parseNumber(const std::string& text, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kuile::test;
  LoginServerPeer::Options options;
  std::vector<LoginTestAccount> accounts;
  SignInScript script;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      uint32_t port = 0;
      if (!parseNumber(argv[++i], port) || port > 65535) return std::cerr << kUsage, 2;
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--account" && hasValue) {
      const std::string value = argv[++i];
      const auto first = value.find(':');
      if (first == std::string::npos) return std::cerr << kUsage, 2;
      const auto second = value.find(':', first + 1);
      LoginTestAccount account;
      if (!parseNumber(value.substr(0, first), account.uin) || account.uin == 0) return std::cerr << kUsage, 2;
      account.password = value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) account.pictureCode = value.substr(second + 1);
      accounts.push_back(account);
    } else if (arg == "--no-picture") {
      script.pictureFirst = false;
    } else {
      std::cerr << kUsage;
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (accounts.empty()) {
    LoginTestAccount account = LoginTestAccount::withPassword(10001, "kuile-pass");
    account.pictureCode = "4821";
    accounts.push_back(account);
  }

  LoginServerPeer server(options);
  for (const auto& a : accounts) server.addAccount(a);
  installSignInScript(server, script);
  std::cout << "kuile_login_server listening on " << server.address() << ":" << server.port() << "\n";
  // A code is named only where a sign-in asks for the picture: with --no-picture none does.
  for (const auto& a : accounts) {
    std::cout << "  account " << a.uin << " password " << a.password
              << (a.pictureCode.empty() || !script.pictureFirst ? "" : " picture code " + a.pictureCode) << "\n";
  }
  std::cout << "KUILE_LOGIN_SERVER=" << server.address() << ":" << server.port() << std::endl;

  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::thread input([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop = 1;
  });
  input.detach();

  std::size_t printed = 0;
  while (!stop) {
    if (!server.waitForRequests(printed + 1, std::chrono::milliseconds(200))) continue;
    const auto seen = server.requests();
    for (; printed < seen.size(); ++printed) {
      const auto& r = seen[printed];
      std::cout << "[request] " << (r.transport == LoginRequestSeen::Transport::Http ? "http" : "tcp") << " uin "
                << r.head.uin << " sub-command " << r.subCommand;
      if (!r.ok()) std::cout << " unreadable: " << r.error;
      std::cout << std::endl;
    }
  }
  std::cout << "kuile_login_server: stopped" << std::endl;
  std::_Exit(0);  // the input thread may still be reading
}
