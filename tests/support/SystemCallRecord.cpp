#include "tests/support/SystemCallRecord.h"

#include <charconv>
#include <regex>
#include <unordered_map>

#include "tests/support/TempHome.h"

namespace kuile::test {
namespace fs = std::filesystem;

namespace {

// The calls the recorder asks for: every call that names a file, the writes (their descriptor
// shows the file), and those that name an address.
constexpr const char* kCalls =
    "%file,fchmod,fchdir,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fallocate,connect,sendto,sendmsg,sendmmsg";

// One argument as strace prints it.
struct Arg {
  std::string text;                   // as printed
  std::optional<std::string> str;     // a quoted string, unescaped
  std::optional<std::string> fdPath;  // the path shown after a descriptor (-y), unescaped
};

// strace's C escapes: \" \\ \n \t \r \v \f, \NNN octal, \xNN.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    const char c = s[i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case '\\':
      case '"':
      case '\'': out += c; break;
      case 'x': {
        unsigned v = 0;
        std::size_t n = 0;
        while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
          const char d = s[++i];
          v = v * 16 +
              static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (d | 0x20) - 'a' + 10);
          ++n;
        }
        if (n == 0) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
      default: {
        if (c < '0' || c > '7') return std::nullopt;
        unsigned v = static_cast<unsigned>(c - '0');
        for (int n = 1; n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n) {
          v = v * 8 + static_cast<unsigned>(s[++i] - '0');
        }
        if (v > 0xff) return std::nullopt;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

// Walks `s` from `from`: quotes and the <...> after a descriptor ("3</p>", "AT_FDCWD</p>"), which
// honour backslashes, are passed over whole; braces, brackets and parentheses nest. `at(i, c,
// depth)` sees every other character with the depth after it, and stops the walk by answering true.
// The index where it stopped (s.size() at the end); nullopt for an open quote or a closing bracket
// with none open.
template <typename At>
std::optional<std::size_t> scan(std::string_view s, std::size_t from, At at) {
  int depth = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    const bool annotation =
        c == '<' && i > 0 && (std::isdigit(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == 'D');
    if (c == '"' || annotation) {
      const char close = c == '"' ? '"' : '>';
      for (++i; i < s.size() && s[i] != close; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return std::nullopt;
      continue;
    }
    if (c == '{' || c == '[' || c == '(') ++depth;
    if ((c == '}' || c == ']' || c == ')') && --depth < 0) return std::nullopt;
    if (at(i, c, depth)) return i;
  }
  return depth == 0 ? std::optional<std::size_t>(s.size()) : std::nullopt;
}

// Splits "a, "b, c", {x, y}, 3</p>" at its top-level commas. Quotes and <...> annotations honour
// backslashes; braces, brackets and parentheses nest.
std::optional<std::vector<Arg>> splitArgs(std::string_view s) {
  std::vector<Arg> args;
  if (s.empty()) return args;
  std::size_t start = 0;
  auto finish = [&](std::size_t end) -> bool {
    std::string_view a = s.substr(start, end - start);
    while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
    Arg arg{std::string(a), std::nullopt, std::nullopt};
    if (a.starts_with('"')) {
      const auto close = a.rfind('"');
      if (close == 0) return false;
      const std::string_view rest = a.substr(close + 1);
      if (!rest.empty() && rest != "...") return false;
      arg.str = unescape(a.substr(1, close - 1));
      if (!arg.str) return false;
    } else if (const auto lt = a.find('<'); lt != std::string_view::npos && lt > 0) {
      // "3</path>", "AT_FDCWD</path>", and "4</d/#12>(deleted)" for a file no longer named.
      std::string_view shown = a;
      constexpr std::string_view kDeleted = "(deleted)";
      const bool deleted = shown.ends_with(kDeleted);
      if (deleted) shown.remove_suffix(kDeleted.size());
      const std::string_view head = a.substr(0, lt);
      const bool fd = head == "AT_FDCWD" || head.find_first_not_of("0123456789") == std::string_view::npos;
      if (fd && shown.ends_with('>')) {
        arg.fdPath = unescape(shown.substr(lt + 1, shown.size() - lt - 2));
        if (!arg.fdPath) return false;
        if (deleted) *arg.fdPath += " (deleted)";
      }
    }
    args.push_back(std::move(arg));
    return true;
  };
  bool finished = true;
  const auto end = scan(s, 0, [&](std::size_t at, char c, int depth) {
    if (c != ',' || depth != 0) return false;
    finished = finish(at);
    start = at + 1;
    return !finished;
  });
  if (!end || *end != s.size() || !finished || !finish(s.size())) return std::nullopt;
  return args;
}

// A call's arguments and its return value as printed: "3</p>", "-1 ENOENT (No such file ...)", "?".
struct Call {
  std::string name;
  std::vector<Arg> args;
  std::string result;
};

// Splits "name(args) = result" at the parenthesis that closes the arguments.
std::optional<Call> readCall(std::string_view text) {
  const auto open = text.find('(');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  Call call{std::string(text.substr(0, open)), {}, {}};
  for (char c : call.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  // The closing parenthesis: the one that brings the depth back to 0.
  const auto close = scan(text, open, [](std::size_t, char c, int depth) { return c == ')' && depth == 0; });
  if (!close || *close >= text.size()) return std::nullopt;
  const std::size_t i = *close;
  auto args = splitArgs(text.substr(open + 1, i - open - 1));
  if (!args) return std::nullopt;
  call.args = std::move(*args);
  std::string_view rest = text.substr(i + 1);
  // " = 0", padded with spaces by strace to a column.
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (!rest.starts_with("= ")) return std::nullopt;
  call.result = std::string(rest.substr(2));
  return call;
}

constexpr std::string_view kNoLongerNamed = " (deleted)";

// The path a descriptor annotation names (only real paths: not sockets, pipes or anonymous inodes;
// a file no longer named only when `unnamed`, with " (deleted)" after it).
std::optional<fs::path> annotatedPath(const Arg& arg, bool unnamed = false) {
  if (!arg.fdPath || !arg.fdPath->starts_with('/')) return std::nullopt;
  if (!unnamed && arg.fdPath->ends_with(kNoLongerNamed)) return std::nullopt;
  return fs::path(*arg.fdPath);
}

class Reader {
 public:
  explicit Reader(fs::path cwd) : cwd_(std::move(cwd)) {}

  // One whole call (unfinished and resumed halves joined). False: a shape not understood.
  bool take(const Call& call) {
    const std::string& n = call.name;
    const auto& a = call.args;
    auto argCount = [&](std::size_t low, std::size_t high) { return a.size() >= low && a.size() <= high; };
    if (n == "open" || n == "openat" || n == "openat2" || n == "creat") {
      const bool at = n == "openat" || n == "openat2";
      if (!argCount(at ? 3 : 2, at ? 4 : 3)) return false;
      const auto path = pathOf(call, at ? 0 : -1, at ? 1 : 0);
      if (!path) return false;
      std::string flags = n == "creat" ? "O_WRONLY|O_CREAT|O_TRUNC" : a[at ? 2 : 1].text;
      return opened(*path, flags);
    }
    if (n == "mkdir" || n == "mkdirat" || n == "mknod" || n == "mknodat") {
      const bool at = n.ends_with("at");
      if (!argCount(at ? 3 : 2, at ? 4 : 3)) return false;
      const auto path = pathOf(call, at ? 0 : -1, at ? 1 : 0);
      if (!path) return false;
      PathUse& use = note(*path);
      use.made = true;
      use.folder = use.folder || n.starts_with("mkdir");
      return true;
    }
    if (n == "rmdir" || n == "unlink" || n == "unlinkat") {
      const bool at = n == "unlinkat";
      if (!argCount(at ? 3 : 1, at ? 3 : 1)) return false;
      const auto path = pathOf(call, at ? 0 : -1, at ? 1 : 0);
      if (!path) return false;
      PathUse& use = note(*path);
      use.removed = true;
      use.folder = use.folder || n == "rmdir" || (at && a[2].text.find("AT_REMOVEDIR") != std::string::npos);
      return true;
    }
    if (n == "rename" || n == "renameat" || n == "renameat2") {
      const bool at = n != "rename";
      if (!argCount(at ? 4 : 2, at ? 5 : 2)) return false;
      const auto from = pathOf(call, at ? 0 : -1, at ? 1 : 0);
      const auto to = pathOf(call, at ? 2 : -1, at ? 3 : 1);
      if (!from || !to) return false;
      // A transient name renamed into place is the write of its file, not a removal.
      if (namedFile(*from) == *from) note(*from).removed = true;
      madeIn(*to);
      return true;
    }
    if (n == "link" || n == "linkat" || n == "symlink" || n == "symlinkat") {
      const std::size_t count = n == "link" || n == "symlink" ? 2 : n == "symlinkat" ? 3 : 5;
      if (!argCount(count, count)) return false;
      const int dirfd = n == "linkat" ? 2 : n == "symlinkat" ? 1 : -1;
      const int index = n == "linkat" ? 3 : n == "symlinkat" ? 2 : 1;
      const auto to = pathOf(call, dirfd, index);
      if (!to) return false;
      madeIn(*to);
      return true;
    }
    if (n == "chmod" || n == "fchmodat") {
      const bool at = n == "fchmodat";
      if (!argCount(at ? 3 : 2, at ? 4 : 2)) return false;
      const auto path = pathOf(call, at ? 0 : -1, at ? 1 : 0);
      if (!path) return false;
      note(*path).chmodded = true;
      return true;
    }
    if (n == "fchmod") {
      if (!argCount(2, 2)) return false;
      if (const auto path = annotatedPath(a[0])) note(namedFile(*path)).chmodded = true;
      return true;
    }
    if (n == "truncate") {
      if (!argCount(2, 2)) return false;
      const auto path = pathOf(call, -1, 0);
      if (!path) return false;
      note(*path).write = true;
      wrote(*path);
      return true;
    }
    if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" || n == "pwritev2" || n == "ftruncate" ||
        n == "fallocate") {
      if (a.empty()) return false;
      if (const auto path = annotatedPath(a[0], true)) wrote(*path);
      return true;
    }
    if (n == "inotify_add_watch") {
      if (!argCount(3, 3)) return false;
      const auto path = pathOf(call, -1, 1);
      if (!path) return false;
      note(*path).read = true;
      return true;
    }
    if (n == "chdir") {
      if (!argCount(1, 1)) return false;
      const auto path = pathOf(call, -1, 0);
      if (!path) return false;
      if (succeeded(call)) cwd_ = *path;
      return true;
    }
    if (n == "fchdir") {
      if (!argCount(1, 1)) return false;
      if (const auto path = annotatedPath(a[0]); path && succeeded(call)) cwd_ = *path;
      return true;
    }
    if (n == "connect" || n == "sendto" || n == "sendmsg" || n == "sendmmsg") return addresses(call);
    if (n == "getcwd" || n == "fstatfs" || n == "fchown") return true;
    // Every other call of the file class only looks: its first string is the path.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a[i].str) continue;
      const int dirfd = i > 0 && (a[i - 1].fdPath || a[i - 1].text == "AT_FDCWD") ? static_cast<int>(i) - 1 : -1;
      if (a[i].str->empty()) return true;  // AT_EMPTY_PATH: the descriptor itself
      const auto path = pathOf(call, dirfd, static_cast<int>(i));
      if (!path) return false;
      note(*path).looked = true;
      return true;
    }
    return true;
  }

  SystemCallRecord done() {
    // A path that was only looked at stays a look; one used otherwise loses the mark.
    for (auto& [path, use] : record_.paths) {
      if (use.read || use.write || use.made || use.removed || use.chmodded || use.dataWritten || use.folder) {
        use.looked = false;
      }
    }
    return std::move(record_);
  }

 private:
  static bool succeeded(const Call& call) { return !call.result.starts_with("-1") && !call.result.starts_with("?"); }

  // The absolute path of argument `index`, against the folder of argument `dirfd` (-1: the working
  // folder).
  std::optional<fs::path> pathOf(const Call& call, int dirfd, int index) {
    const Arg& arg = call.args[static_cast<std::size_t>(index)];
    if (!arg.str) return std::nullopt;
    fs::path p(*arg.str);
    if (p.is_relative()) {
      fs::path base = cwd_;
      if (dirfd >= 0) {
        const Arg& d = call.args[static_cast<std::size_t>(dirfd)];
        if (d.fdPath) base = *d.fdPath;
        else if (d.text != "AT_FDCWD") return std::nullopt;  // a descriptor with no path shown
      }
      p = base / p;
    }
    return p.lexically_normal();
  }

  // The app's transient write names stand for the file they become: `.<name>.tmp.<pid>.<n>`.
  static fs::path namedFile(const fs::path& p) {
    static const std::regex transient(R"(^\.(.+)\.tmp\.[0-9]+\.[0-9]+$)");
    std::smatch m;
    const std::string name = p.filename().string();
    if (std::regex_match(name, m, transient)) return p.parent_path() / m[1].str();
    return p;
  }

  PathUse& note(const fs::path& p) { return record_.paths[namedFile(p)]; }

  void madeIn(const fs::path& p) {
    note(p).made = true;
    note(p.parent_path()).folder = true;
  }

  // Bytes written through a descriptor whose path strace showed; an unnamed or removed file
  // ("/d/#123 (deleted)") counts for its folder.
  void wrote(const fs::path& p) {
    if (p.string().ends_with(kNoLongerNamed)) {
      PathUse& folder = note(p.parent_path());
      folder.folder = folder.dataWritten = true;
      return;
    }
    note(p).dataWritten = true;
    PathUse& folder = note(p.parent_path());
    folder.folder = folder.dataWritten = true;
  }

  bool opened(const fs::path& path, const std::string& flags) {
    // The flags as words: "O_RDWR|O_CREAT", or openat2's "{flags=O_RDONLY|O_CLOEXEC, ...}".
    std::set<std::string> words;
    std::string word;
    for (const char c : flags + "|") {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') word += c;
      else if (!word.empty()) words.insert(std::exchange(word, {}));
    }
    auto has = [&](const char* flag) { return words.count(flag) > 0; };
    if (!flags.starts_with("O_") && !flags.starts_with("{flags=")) return false;
    PathUse& use = note(path);
    if (has("O_TMPFILE")) {
      // An unnamed file made in the folder `path`.
      use.folder = use.write = use.made = true;
      return true;
    }
    const bool writes = has("O_WRONLY") || has("O_RDWR") || has("O_CREAT") || has("O_TRUNC") || has("O_APPEND");
    use.write = use.write || writes;
    use.read = use.read || !has("O_WRONLY");
    use.made = use.made || has("O_CREAT");
    use.folder = use.folder || has("O_DIRECTORY");
    if (has("O_CREAT")) note(path.parent_path()).folder = true;
    return true;
  }

  bool addresses(const Call& call) {
    static const std::regex inet(
        R"re(\{sa_family=AF_INET, sin_port=htons\(([0-9]+)\), sin_addr=inet_addr\("([^"]+)"\)\})re");
    static const std::regex inet6(
        R"re(\{sa_family=AF_INET6, sin6_port=htons\(([0-9]+)\), [^}]*inet_pton\(AF_INET6, "([^"]+)", &sin6_addr\))re");
    static const std::regex unix(R"re(\{sa_family=AF_UNIX, sun_path=(@?)"((?:[^"\\]|\\.)*)"\})re");
    static const std::regex family(R"re(sa_family=(AF_[A-Z0-9]+))re");
    std::string all;
    for (const Arg& a : call.args) all += a.text + ", ";
    // Every address the call names must be read: any family not read below is an error, but those
    // that name no other place (netlink, the unspecified address a datagram socket disconnects by).
    for (auto it = std::sregex_iterator(all.begin(), all.end(), family); it != std::sregex_iterator(); ++it) {
      const std::string f = (*it)[1].str();
      if (f != "AF_INET" && f != "AF_INET6" && f != "AF_UNIX" && f != "AF_NETLINK" && f != "AF_UNSPEC") return false;
    }
    auto port = [](const std::string& text) -> std::optional<uint16_t> {
      uint16_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return v;
    };
    std::size_t read = 0;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), inet); it != std::sregex_iterator(); ++it, ++read) {
      const auto p = port((*it)[1].str());
      if (!p) return false;
      record_.addresses.insert({SocketAddress::Family::Inet, (*it)[2].str(), *p});
    }
    for (auto it = std::sregex_iterator(all.begin(), all.end(), inet6); it != std::sregex_iterator(); ++it, ++read) {
      const auto p = port((*it)[1].str());
      if (!p) return false;
      record_.addresses.insert({SocketAddress::Family::Inet6, (*it)[2].str(), *p});
    }
    for (auto it = std::sregex_iterator(all.begin(), all.end(), unix); it != std::sregex_iterator(); ++it, ++read) {
      const auto path = unescape((*it)[2].str());
      if (!path) return false;
      record_.addresses.insert({SocketAddress::Family::Unix, (*it)[1].str() + *path, 0});
    }
    // Each AF_INET, AF_INET6 and AF_UNIX named was read whole.
    std::size_t named = 0;
    for (const char* f : {"sa_family=AF_INET,", "sa_family=AF_INET6,", "sa_family=AF_UNIX,"}) {
      for (auto at = all.find(f); at != std::string::npos; at = all.find(f, at + 1)) ++named;
    }
    return named == read;
  }

  fs::path cwd_;
  SystemCallRecord record_;
};

}  // namespace

std::string SocketAddress::text() const {
  switch (family) {
    case Family::Inet: return host + ":" + std::to_string(port);
    case Family::Inet6: return "[" + host + "]:" + std::to_string(port);
    case Family::Unix: return "unix:" + host;
  }
  return host;
}

std::variant<SystemCallRecord, std::string> parseSystemCalls(std::string_view trace, const fs::path& cwd) {
  Reader reader(cwd);
  // The first half of a call another thread's call interrupted, by thread.
  std::unordered_map<std::string, std::string> unfinished;
  std::size_t lineNumber = 0;
  while (!trace.empty()) {
    const auto nl = trace.find('\n');
    const std::string_view line = trace.substr(0, nl);
    trace.remove_prefix(nl == std::string_view::npos ? trace.size() : nl + 1);
    ++lineNumber;
    if (line.empty()) continue;
    auto bad = [&](const char* why) {
      return "line " + std::to_string(lineNumber) + " of the trace " + why + ": " + std::string(line);
    };
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0 ||
        line.substr(0, space).find_first_not_of("0123456789") != std::string_view::npos) {
      return bad("does not begin with a thread");
    }
    const std::string thread(line.substr(0, space));
    std::string_view text = line.substr(space + 1);
    while (text.starts_with(' ')) text.remove_prefix(1);
    // What strace says of a thread rather than of a call.
    if (text.starts_with("+++ ") || text.starts_with("--- ")) continue;
    // strace let the thread go in the middle of a call it could not name (the thread was ending):
    // nothing is known of it, and a first half left unfinished counts as one cut off.
    if (text.ends_with(" <detached ...>")) continue;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (text.ends_with(kUnfinished)) {
      if (unfinished.count(thread)) return bad("leaves a second call unfinished");
      unfinished[thread] = std::string(text.substr(0, text.size() - kUnfinished.size()));
      continue;
    }
    std::string joined;
    if (text.starts_with("<... ")) {
      const auto close = text.find(" resumed>");
      const auto first = unfinished.find(thread);
      if (close == std::string_view::npos || first == unfinished.end()) return bad("resumes no call");
      joined = first->second + std::string(text.substr(close + 9));
      unfinished.erase(first);
      text = joined;
    }
    const auto call = readCall(text);
    if (!call) return bad("is not a call");
    if (!reader.take(*call)) return bad("names its path or address in a way not read");
  }
  // A call cut off by the process's end never returned: what it named was still tried.
  for (const auto& [thread, first] : unfinished) {
    const auto call = readCall(first + ") = ?");
    if (call) (void)reader.take(*call);
  }
  return reader.done();
}

std::optional<std::vector<std::string>> recorderCommand(const fs::path& traceFile,
                                                        const std::vector<std::string>& argv) {
  const auto strace = findProgram("strace");
  if (!strace) return std::nullopt;
  // -y: the path behind each descriptor; -s 0: no data; --seccomp-bpf stops the program only at the
  // calls asked for, so its speed is mostly its own.
  std::vector<std::string> command = {*strace,
                                      "-f",
                                      "-qq",
                                      "--seccomp-bpf",
                                      "-y",
                                      "-s",
                                      "0",
                                      "-e",
                                      "signal=none",
                                      "-e",
                                      std::string("trace=") + kCalls,
                                      "-o",
                                      traceFile.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace kuile::test
