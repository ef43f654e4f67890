// kuile_login_server: the test login server as a program, for trying the app's sign-in by hand.
// It listens on loopback, knows the accounts given (password, picture code), asks a password login
// for a picture first, and prints each request it reads. Point kuile at it with the line it prints
// (KUILE_LOGIN_SERVER=127.0.0.1:PORT). Ends at the end of standard input or on Ctrl-C.
// An option that does not read, or a port it cannot listen on, is said on standard error with the
// option and its value, and ends it with status 2.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/login_server/SignInScript.h"

namespace {

using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;

constexpr const char* kUsage =
    "usage: kuile_login_server [--port N] [--account UIN:PASSWORD[:PICTURE-CODE]]... [--no-picture]\n"
    "  --port        the port on 127.0.0.1, 1 to 65535 (default, or 0: a free one)\n"
    "  --account     an account the server knows (default 10001:kuile-pass:4821): UIN 1 to 4294967295,\n"
    "                a password that is not empty, and a picture code of 1 to 16 digits, drawn on the\n"
    "                picture the page shows (without one the picture shows 0000 and any code is taken)\n"
    "  --no-picture  a password login succeeds without a picture\n";

constexpr std::size_t kMaxPictureCode = 16;  // the picture is 24 pixels wide per digit

// Set by the signal handlers and by the input thread: a lock-free atomic serves both.
std::atomic<int> stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool parseNumber(const std::string& text, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

struct Options {
  LoginServerPeer::Options server;
  std::vector<LoginTestAccount> accounts;
  kuile::test::SignInScript script;
  bool help = false;
};

// UIN:PASSWORD[:PICTURE-CODE]; what is wrong with it, naming the value, when it does not read.
std::optional<std::string> readAccount(const std::string& value, LoginTestAccount& account) {
  const std::string given = "--account '" + value + "': ";
  const auto first = value.find(':');
  if (first == std::string::npos) return given + "no ':' between the account number and the password";
  const auto second = value.find(':', first + 1);
  const std::string uin = value.substr(0, first);
  if (!parseNumber(uin, account.uin) || account.uin == 0) {
    return given + "the account number '" + uin + "' is not a number from 1 to 4294967295";
  }
  account.password = value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (account.password.empty()) return given + "the password is empty";
  if (second == std::string::npos) return std::nullopt;
  account.pictureCode = value.substr(second + 1);
  const bool digits =
      std::all_of(account.pictureCode.begin(), account.pictureCode.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (account.pictureCode.empty() || account.pictureCode.size() > kMaxPictureCode || !digits) {
    return given + "the picture code '" + account.pictureCode + "' is not 1 to " + std::to_string(kMaxPictureCode) +
           " digits";
  }
  return std::nullopt;
}

// What is wrong with the options, in a sentence naming the option and its value; none when they read.
std::optional<std::string> readOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return std::nullopt;
    }
    if (arg == "--no-picture") {
      options.script.pictureFirst = false;
      continue;
    }
    if (arg != "--port" && arg != "--account") return "unknown option '" + arg + "'";
    if (i + 1 >= argc) return arg + " needs a value";
    const std::string value = argv[++i];
    if (value.empty()) return arg + " was given an empty value";
    if (arg == "--port") {
      uint32_t port = 0;
      if (!parseNumber(value, port) || port > 65535) {
        return "--port takes a port from 1 to 65535 (or 0 for a free one), not '" + value + "'";
      }
      options.server.port = static_cast<uint16_t>(port);
      continue;
    }
    LoginTestAccount account;
    if (auto problem = readAccount(value, account)) return problem;
    for (const auto& known : options.accounts) {
      if (known.uin == account.uin) return "--account " + std::to_string(account.uin) + " is given twice";
    }
    options.accounts.push_back(account);
  }
  return std::nullopt;
}

[[noreturn]] void serve(const Options& options) {
  using namespace kuile::test;
  std::unique_ptr<LoginServerPeer> listening;
  try {
    listening = std::make_unique<LoginServerPeer>(options.server);
  } catch (const std::exception& e) {
    // A port in use, most likely: said with the option that asked for it.
    std::cerr << "kuile_login_server: " << e.what();
    if (options.server.port != 0) std::cerr << " (--port " << options.server.port << ")";
    std::cerr << std::endl;
    std::_Exit(2);
  }
  LoginServerPeer& server = *listening;
  for (const auto& a : options.accounts) server.addAccount(a);
  installSignInScript(server, options.script);
  std::cout << "kuile_login_server listening on " << server.address() << ":" << server.port() << "\n";
  // A code is named only where a sign-in asks for the picture: with --no-picture none does.
  for (const auto& a : options.accounts) {
    std::cout << "  account " << a.uin << " password " << a.password
              << (a.pictureCode.empty() || !options.script.pictureFirst ? "" : " picture code " + a.pictureCode)
              << "\n";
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto problem = readOptions(argc, argv, options)) {
    std::cerr << "kuile_login_server: " << *problem << "\n" << kUsage;
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  if (options.accounts.empty()) {
    LoginTestAccount account = LoginTestAccount::withPassword(10001, "kuile-pass");
    account.pictureCode = "4821";
    options.accounts.push_back(account);
  }
  // No exception ends the program: whatever fails is said, with status 2.
  try {
    serve(options);
  } catch (const std::exception& e) {
    std::cerr << "kuile_login_server: " << e.what() << std::endl;
    std::_Exit(2);
  }
}
