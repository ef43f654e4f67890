// The tests' and benchmarks' virtual displays: each program gets a server of its own however many
// start at once, keeps it while others end theirs, lets clients come and go at any pace, and leaves
// nothing in /tmp however its server ends, even when the program itself dies. A server that misbehaves (ends at once,
// names no display, ignores SIGTERM) ends the start within its bounds and says why.

#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::XvfbDisplay;
namespace fs = std::filesystem;

std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a server that ran on `number` as `pid` with socket file `inode` left behind: its socket file
// while no server holds the number (another may have taken it since and made a file of its own, which
// can even get the same inode), or a lock naming it.
std::vector<std::string> leftBy(int number, pid_t pid, ino_t inode) {
  std::vector<std::string> left;
  if (inode != 0 && inodeOf(socketPath(number)) == inode && !XvfbDisplay::numberTaken(number)) {
    left.push_back(socketPath(number));
  }
  std::ifstream lock(lockPath(number));
  long owner = 0;
  if (lock >> owner && owner == pid) left.push_back(lockPath(number));
  return left;
}

// Whether a process that is not (or no longer) our child has ended, waiting up to `limit`. Reaped
// here when it came back to this program (the test main makes it the subreaper of what it starts);
// a zombie elsewhere counts as ended.
bool processEndedWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ::waitpid(pid, nullptr, WNOHANG);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(XvfbDisplayE2E, DisplaysStartedAtOnceEachKeepTheirOwnServerWhileOthersEnd) {
  {
    XvfbDisplay probe;
    KUILE_REQUIRE_XVFB(probe);
  }
  constexpr int kAtOnce = 6;
  std::vector<std::unique_ptr<XvfbDisplay>> displays(kAtOnce);
  {
    std::vector<std::thread> starts;
    for (auto& d : displays) starts.emplace_back([&d] { d = std::make_unique<XvfbDisplay>(); });
    for (auto& t : starts) t.join();  // each start is bounded by its own time-out
  }
  std::set<int> numbers;
  std::vector<ino_t> inodes;
  for (auto& d : displays) {
    ASSERT_TRUE(d->running()) << d->why();
    numbers.insert(d->number());
    EXPECT_EQ(XvfbDisplay::listenerOf(d->number()), d->pid()) << d->display() << " answers from another server";
    inodes.push_back(inodeOf(socketPath(d->number())));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kAtOnce));

  // Half of them end; the others still answer from their own servers.
  for (int i = 0; i < kAtOnce; i += 2) {
    const int number = displays[i]->number();
    const pid_t pid = displays[i]->pid();
    EXPECT_EQ(displays[i]->stop(), "exit status 0");
    EXPECT_EQ(leftBy(number, pid, inodes[i]), std::vector<std::string>{});
  }
  for (int i = 1; i < kAtOnce; i += 2) {
    EXPECT_EQ(XvfbDisplay::listenerOf(displays[i]->number()), displays[i]->pid()) << displays[i]->display();
  }
}

// Opens an X connection to display `number` as a client does (the connection setup, no
// authorisation) and closes it: whether the server took the client. Bounded by the socket's time-out.
bool opensDisplay(int number) {
  const std::string path = socketPath(number);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // Little-endian byte order, protocol 11.0, no authorisation name or data.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned char status = 0;
  const bool took = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup) &&
                    ::read(fd, &status, 1) == 1 && status == 1;  // 1: Success
  ::close(fd);
  return took;
}

// Clients that come and go at once (programs started one after another, several at a time) each
// open the display: none is dropped because the one before it was the last to leave.
TEST(XvfbDisplayE2E, ClientsComingAndGoingAtOnceAllOpenTheDisplay) {
  XvfbDisplay xvfb;
  KUILE_REQUIRE_XVFB(xvfb);
  constexpr int kClients = 4, kEach = 100;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) refused += !opensDisplay(xvfb.number());
    });
  }
  for (auto& c : clients) c.join();  // every connection is bounded by its socket's time-out
  EXPECT_EQ(refused.load(), 0) << "of " << kClients * kEach << " connections";
  EXPECT_EQ(XvfbDisplay::listenerOf(xvfb.number()), xvfb.pid());
}

// However the server ends, nothing of it stays in /tmp: asked, it removes its files itself; killed
// (by another program, say), its display removes what it left.
TEST(XvfbDisplayE2E, AServerEndedEitherWayLeavesNothingInTmp) {
  struct Case {
    const char* name;
    int killFirst;  // a signal the server gets before its display ends it; 0 for none
    const char* ended;
  };
  for (const Case& c : {Case{"asked to end", 0, "exit status 0"}, Case{"killed", SIGKILL, "signal 9"}}) {
    SCOPED_TRACE(c.name);
    XvfbDisplay xvfb;
    KUILE_REQUIRE_XVFB(xvfb);
    const int number = xvfb.number();
    const pid_t pid = xvfb.pid();
    const ino_t inode = inodeOf(socketPath(number));
    ASSERT_NE(inode, 0u) << "no socket file for " << xvfb.display();
    if (c.killFirst) ::kill(pid, c.killFirst);
    EXPECT_EQ(xvfb.stop(), c.ended);
    EXPECT_FALSE(xvfb.running());
    EXPECT_EQ(leftBy(number, pid, inode), std::vector<std::string>{});
  }
}

// A program that dies without ending its display (a crashed test, one a time-out killed) takes its
// server along, and the server still cleans up after itself.
TEST(XvfbDisplayE2E, AProgramThatDiesTakesItsServerAlong) {
  {
    XvfbDisplay probe;
    KUILE_REQUIRE_XVFB(probe);
  }
  kuile::test::TempHome home;
  const fs::path said = home.root() / "server";
  EXPECT_EXIT(
      {
        XvfbDisplay xvfb;
        if (!xvfb.running()) {
          std::fprintf(stderr, "no display: %s\n", xvfb.why().c_str());  // shown by the failed expectation
          ::_exit(3);
        }
        std::ofstream(said) << xvfb.number() << " " << xvfb.pid() << " " << inodeOf(socketPath(xvfb.number()))
                            << std::endl;
        ::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(said);
  int number = -1;
  pid_t pid = -1;
  ino_t inode = 0;
  ASSERT_TRUE(in >> number >> pid >> inode) << "the dying program started no display";
  const bool ended = processEndedWithin(pid, 30s);
  EXPECT_TRUE(ended) << "the server of a program that died still runs";
  if (!ended) {
    ::kill(pid, SIGTERM);
    processEndedWithin(pid, 30s);
  }
  EXPECT_EQ(leftBy(number, pid, inode), std::vector<std::string>{});
}

// Servers that do not do their part: the start ends within its bounds, ends the server, and says
// what went wrong and how the server ended. The stand-ins are scripts given the arguments Xvfb gets
// ($1 is -displayfd, $2 the descriptor to write the display number to).
TEST(XvfbDisplayE2E, AServerThatDoesNotNameItsDisplayEndsTheStartWithinItsBounds) {
  struct Case {
    const char* name;
    const char* script;
    const char* why;
  };
  const Case cases[] = {
      {"ends at once", "exit 3", "Xvfb ended before naming its display (exit status 3)"},
      {"never names one", "exec sleep 600", "Xvfb named no display within 1 s (signal 15)"},
      {"ignores SIGTERM", "trap '' TERM; exec sleep 600", "Xvfb named no display within 1 s (signal 9)"},
      {"writes no number", "echo nine >/proc/self/fd/$2; exec sleep 600",
       "Xvfb wrote \"nine\" for its display number (signal 15)"},
      {"names a display it does not serve", "echo 4095 >/proc/self/fd/$2; exec sleep 600",
       "Xvfb named display :4095, but nothing answers there (signal 15)"},
  };
  kuile::test::TempHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = home.root() / "server";
    std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    XvfbDisplay::Options options;
    options.server = script.string();
    options.startWithin = 1s;
    options.endWithin = 1s;
    // On a thread of its own, so that a start that never ends fails here rather than hanging the suite.
    auto why = std::make_shared<std::promise<std::string>>();
    auto future = why->get_future();
    std::thread([options, why] {
      XvfbDisplay xvfb(options);
      why->set_value(xvfb.running() ? "running" : xvfb.why());
    }).detach();
    ASSERT_TRUE(future.wait_for(60s) == std::future_status::ready) << "the start did not end within a minute";
    EXPECT_EQ(future.get(), c.why);
  }
}

}  // namespace
