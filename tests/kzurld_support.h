// The kzurld server as a child process, plain-socket clients for it, and the
// answers kzurl gives for the same lines (the reference every answer of the
// server is held to).
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "child_process.h"
#include "kz/features.h"
#include "net_support.h"
#include "test_support.h"

#ifndef KZURLD_PATH
#define KZURLD_PATH ""  // examples are off: the tests skip themselves
#define KZURLC_PATH ""
#define KZURL_PATH  ""
#endif

namespace kztest {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

inline bool ToolsBuilt() { return *KZURLD_PATH && *KZURL_PATH && *KZURLC_PATH; }

// The line limit the tests configure: small, so that over-long lines are
// cheap to make.
constexpr uint32_t kLineLimit = 256;

// Runs a program with arguments in dir; its output and error through files.
inline Child RunProgram(const TempDir &dir, const char *path, const Lines &args) {
  Lines arguments = {path};
  arguments.insert(arguments.end(), args.begin(), args.end());
  return kztest::RunProgram(dir, arguments);
}

// What kzurld should answer to each line: the line kzurl prints for it,
// "ERR <reason>" where kzurl reports "<file>:<n>: <reason>", "" where kzurl
// prints nothing (an empty line), and "ERR line too long" beyond the limit.
inline Lines KzurlAnswers(const TempDir &dir, const Lines &lines, uint32_t limit = kLineLimit) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  std::ofstream(dir / "lines.txt", std::ios::binary) << text;
  Child run = RunProgram(dir, KZURL_PATH, {"lines.txt"});
  unlink((dir / "lines.txt").c_str());
  EXPECT_TRUE(run.Exited(0) || run.Exited(1)) << run.Describe();
  std::map<size_t, std::string> errors;
  std::istringstream err(run.err);
  for (std::string entry; std::getline(err, entry);) {
    static const std::regex located("^lines\\.txt:([0-9]+): (.*)$");
    std::smatch match;
    if (std::regex_match(entry, match, located))
      errors[std::stoul(match[1]) - 1] = "ERR " + match[2].str();
    else
      ADD_FAILURE() << "unexpected kzurl message: " << entry;
  }
  Lines printed, answers;
  std::istringstream out(run.out);
  for (std::string entry; std::getline(out, entry);) printed.push_back(entry);
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer;
    if (errors.count(i))
      answer = errors[i];
    else if (!line.empty() && next < printed.size())
      answer = printed[next++];
    if (lines[i].size() > limit && !(lines[i].size() == limit + 1 && lines[i].back() == '\r'))
      answer = "ERR line too long";
    answers.push_back(answer);
  }
  EXPECT_EQ(next, printed.size()) << "kzurl printed lines that were not matched to input lines";
  return answers;
}

// The lines of the tests: real URLs (a sample of the shared list when it is
// there), the examples' sample, and lines every server must survive: bad
// URLs, relative references without base, NUL bytes, carriage returns inside
// the line, binary garbage and lines over the limit.
inline Lines MixedLines(size_t realSample = 200) {
  Lines lines = {"http://user:secret@Example.COM:80/A//B/./C/../index.html?x=1&#frag",
                 "https://www.example.com/docs/guide/",
                 "file:///tmp/a/../b",
                 "http://[2001:DB8::1]:8080/status",
                 "http://example.org/caf\xc3\xa9/caf%C3%A9/",
                 "ftp://ftp.example.net/pub/../README?",
                 "HTTP://EXAMPLE.COM/Index.HTM",
                 "http://example.com/a/b/c/./../../g?&",
                 "http://example.com/trailing\r",
                 "not a url",
                 "http://",
                 "mailto:someone@example.com",
                 "gopher://example.com/",
                 "relative/reference",
                 "../up",
                 "http://exa mple.com/",
                 "http://example.com:99999/",
                 "http://example.com/%zz",
                 "http://example.com/x\ry",
                 "\rhttp://example.com/cr-first",
                 std::string("http://example.com/\0nul", 23),
                 std::string("\0", 1),
                 "http://\xff\xfe.example/",
                 std::string(kLineLimit, 'a'),
                 "http://example.com/" + std::string(kLineLimit - 19, 'x') + "\r",
                 "http://example.com/" + std::string(kLineLimit, 'y'),
                 std::string(3000, 'z')};
  std::ifstream sample(std::string(KZ_SOURCE_DIR) + "/examples/sample-urls.txt");
  for (std::string line; std::getline(sample, line);)
    if (!line.empty()) lines.push_back(line);
  if (const char *data = getenv("KZ_TEST_DATA")) {
    std::ifstream real(std::string(data) + "/urls-kasztp.txt", std::ios::binary);
    std::string line;
    for (size_t taken = 0; taken < realSample && std::getline(real, line);)
      if (!line.empty() && line != "\r") lines.push_back(line), ++taken;
  }
  std::mt19937 random(1234);
  for (int i = 0; i < 40; ++i) {  // garbage: any byte but the line feed
    std::string garbage(1 + random() % 120, '\0');
    for (char &c : garbage) {
      c = static_cast<char>(random() % 256);
      if (c == '\n') c = '\x01';
    }
    if (garbage == "\r") garbage = "\x02";
    lines.push_back(garbage);
  }
  return lines;
}

// A socket connected to kzurld (family 1 or 2: TCP on loopback; 3: the local
// connection at path); invalid on failure.
inline Fd ConnectTo(uint32_t family, uint16_t port, const std::string &localPath) {
  sockaddr_storage address{};
  socklen_t size = sizeof(sockaddr_in);
  if (family == KZ_FAMILY_LOCAL) {
    auto *un = reinterpret_cast<sockaddr_un *>(&address);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, localPath.c_str(), sizeof un->sun_path - 1);
    size = sizeof *un;
  } else if (family == KZ_FAMILY_IPV6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
    *in6 = {AF_INET6, htons(port), 0, in6addr_loopback, 0};
    size = sizeof *in6;
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&address);
    *in = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
  }
  Fd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return connect(fd.get(), reinterpret_cast<sockaddr *>(&address), size) == 0 ? std::move(fd) : Fd();
}

// Reads until `lines` line feeds have arrived, the peer closed, or the
// deadline passed; what was read.
inline std::string ReadLines(int fd, size_t lines, Clock::time_point deadline, bool *closed = nullptr) {
  std::string text;
  size_t seen = 0;
  if (closed) *closed = false;
  while (seen < lines) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, left) != 1) break;
    char chunk[8192];
    ssize_t n = read(fd, chunk, sizeof chunk);  // sockets and pipes
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) seen += chunk[i] == '\n';
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// Whether the peer has closed the connection by the deadline (end of input or
// a reset; anything else read first is skipped).
inline bool ClosedBy(int fd, Clock::time_point deadline) {
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, left) != 1) return false;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

inline int OpenDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Files for TLS made once per program with the openssl command: a
// self-signed certificate for 127.0.0.1, ::1 and localhost with its key,
// another key with a certificate of its own for 127.0.0.1, and a file that
// is no certificate. ok() is false when the
// command is missing or failed.
class TlsFiles {
 public:
  static TlsFiles &Get() {
    static TlsFiles files;
    return files;
  }
  bool ok() const { return ok_; }
  std::string operator[](const std::string &name) const { return dir_ / name; }
  // The configuration lines that switch TLS on, on a port the system picks.
  std::string Configuration() const {
    return "tls-port 0\ncert \"" + (dir_ / "cert.pem") + "\"\nkey \"" + (dir_ / "key.pem") + "\"\n";
  }

 private:
  TlsFiles() {
    ok_ = MakeWithOpenssl(dir_.path(),
                          "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"; }\n"
                          "key key.pem; key other-key.pem\n"
                          "openssl req -x509 -new -key key.pem -out cert.pem -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                          "openssl req -x509 -new -key other-key.pem -out other.pem -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=IP:127.0.0.1\n"
                          "printf 'not a certificate\\n' > garbage.pem\n");
  }
  TempDir dir_;
  bool ok_ = false;
};

// Why TLS cannot be tested here, or "" when it can.
inline std::string TlsMissing() {
  if (!KZ_WITH_SSL) return "the library is built without SSL";
  if (!TlsFiles::Get().ok()) return "no openssl command to make a certificate";
  return "";
}

// `openssl s_client` connected to the TLS port on 127.0.0.1, verifying the
// test certificate; its input and output are pipes, its errors in a file.
// -quiet keeps it connected after the end of its input: it ends when the
// server closes. Killed at the end of the scope when still running.
class SClient {
 public:
  bool Start(const TempDir &dir, uint16_t port) {
    static int instances = 0;
    errPath_ = dir / ("s_client" + std::to_string(++instances) + ".err");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return false;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port), ca = TlsFiles::Get()["cert.pem"];
    fflush(nullptr);
    if ((pid_ = fork()) == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
      execlp("openssl", "openssl", "s_client", "-connect", address.c_str(), "-quiet", "-nocommands", "-CAfile",
             ca.c_str(), "-verify_return_error", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_.reset(in[1]);
    out_.reset(out[0]);
    return pid_ > 0;
  }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  // Waits at most `limit` for it to end: its exit status, or -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Errors() const { return ReadFile(errPath_); }
  ~SClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!errPath_.empty()) unlink(errPath_.c_str());
  }

 private:
  pid_t pid_ = -1;
  Fd in_, out_;
  std::string errPath_;
};

// kzurld started with a configuration file in a private directory, on a port
// the system picks and a local connection of its own name; killed at the end
// of the scope when it is still running.
class Server {
 public:
  // configuration: the text of the --config file; extra: more arguments.
  bool Start(const std::string &configuration, const Lines &extra = {}) {
    static int instances = 0;
    local_ = "kzt" + std::to_string(getpid() % 100000) + "n" + std::to_string(++instances);
    std::ofstream(dir_ / "kzurld.conf") << configuration;
    Lines args = {"--config", dir_ / "kzurld.conf", "--port", "0", "--local", local_};
    args.insert(args.end(), extra.begin(), extra.end());
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    fflush(nullptr);
    if ((pid_ = fork()) == 0) {
      dup2(pipeEnds[1], 1);
      dup2(open((dir_ / "kzurld.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
      std::vector<char *> argv = {const_cast<char *>(KZURLD_PATH)};
      for (std::string &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(KZURLD_PATH, argv.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    out_.reset(pipeEnds[0]);
    // The ready line names the addresses; the port is the system's choice.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    static const std::regex ready("ready on 127\\.0\\.0\\.1:([0-9]+) ");
    std::smatch match;
    while (!std::regex_search(log_, match, ready)) {
      bool closed;
      log_ += ReadLines(out_.get(), 1, deadline, &closed);
      if (closed || Clock::now() >= deadline) return false;
    }
    port_ = static_cast<uint16_t>(std::stoul(match[1]));
    static const std::regex tls("tls:127\\.0\\.0\\.1:([0-9]+) ");
    if (std::regex_search(log_, match, tls)) tlsPort_ = static_cast<uint16_t>(std::stoul(match[1]));
    return true;
  }

  // Sends the signal and waits at most `limit` for the process to end: its
  // standard output closes when it exits. The exit status, or -1 when it
  // was still running at the limit.
  int Stop(int signal, std::chrono::milliseconds limit, std::chrono::milliseconds *took = nullptr) {
    auto start = Clock::now();
    kill(pid_, signal);
    bool closed = false;
    while (!closed && Clock::now() < start + limit) log_ += ReadLines(out_.get(), 1000000, start + limit, &closed);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!closed) return -1;
    out_.reset();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(LocalPath().c_str());
    unlink((LocalPath() + ".lock").c_str());
  }

  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tlsPort_; }
  const std::string &local() const { return local_; }
  std::string LocalPath() const { return "/tmp/kz.sock." + local_ + "." + std::to_string(port_); }
  Fd Connect(uint32_t family) const { return ConnectTo(family, port_, LocalPath()); }
  const std::string &log() const { return log_; }
  std::string Errors() const { return ReadFile(dir_ / "kzurld.err"); }
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  Fd out_;
  uint16_t port_ = 0, tlsPort_ = 0;
  std::string local_, log_;
};

// The configuration the tests serve with: the small line limit.
inline std::string TestConfiguration(int workers = 4) {
  return "workers " + std::to_string(workers) + "\nline-limit " + std::to_string(kLineLimit) + "\n";
}

}  // namespace kztest
