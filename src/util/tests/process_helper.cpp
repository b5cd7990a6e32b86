// A child program for the process runner's tests. Each argument is one step,
// run in order ("verb" or "verb=value"):
//   out=TEXT / err=TEXT   write TEXT and a newline to stdout / stderr
//   raw=TEXT              write TEXT to stdout without a newline
//   spew=N                N bytes to each stream in 1000-byte lines, 64 KB
//                         blocks alternating, stderr first
//   pingpong=K            K lines alternating stdout/stderr ("out 0", "err 1", ...),
//                         each only after the reader has drained the previous one
//   long=N                one line of N 'x' on stdout
//   cat                   copy stdin to stdout
//   env=NAME              print NAME's value, or "<unset>"
//   cwd                   print the working directory
//   fds                   print how many descriptors besides 0, 1, 2 are open
//   sigstate              print the blocked and ignored signal masks
//                         ("SigBlk: ... SigIgn: ...", from /proc/self/status)
//   ignoreterm            ignore SIGTERM from now on
//   grandchild            fork a child that sleeps forever holding our stdout and
//                         stderr; print its pid
//   detached              the same, in a session of its own (out of our group)
//   sleep=MS, hang        sleep; sleep forever
//   raise=SIG             die by signal SIG (no core file)
//   exit=N                exit with status N
// Output goes straight to the descriptors (no buffering), so order is exact.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(100);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void put(int fd, const std::string& s) { put(fd, s.data(), s.size()); }

size_t number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// Waits until the reader has taken everything written to fd.
void drained(int fd) {
  int pending = 0;
  while (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) ::usleep(100);
}

void spew(size_t each) {
  std::string block;
  while (block.size() < 64000) block += std::string(999, 'x') + "\n";
  size_t left[2] = {each, each};
  while (left[0] > 0 || left[1] > 0) {
    for (int s = 0; s < 2; ++s) {
      size_t n = std::min(left[s], block.size());
      put(s == 0 ? 2 : 1, block.data(), n);
      left[s] -= n;
    }
  }
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    std::string verb = step.substr(0, step.find('='));
    std::string value = step.find('=') == std::string::npos ? "" : step.substr(step.find('=') + 1);
    if (verb == "out") {
      put(1, value + "\n");
    } else if (verb == "err") {
      put(2, value + "\n");
    } else if (verb == "raw") {
      put(1, value);
    } else if (verb == "spew") {
      spew(number(value));
    } else if (verb == "pingpong") {
      for (size_t k = 0; k < number(value); ++k) {
        int fd = k % 2 == 0 ? 1 : 2;
        put(fd, (fd == 1 ? "out " : "err ") + std::to_string(k) + "\n");
        drained(fd);
      }
    } else if (verb == "long") {
      put(1, std::string(number(value), 'x') + "\n");
    } else if (verb == "cat") {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) _exit(101);
        put(1, buf, static_cast<size_t>(n));
      }
    } else if (verb == "env") {
      const char* v = std::getenv(value.c_str());
      put(1, std::string(v != nullptr ? v : "<unset>") + "\n");
    } else if (verb == "cwd") {
      char buf[4096];
      put(1, std::string(::getcwd(buf, sizeof buf) != nullptr ? buf : "?") + "\n");
    } else if (verb == "fds") {
      int count = 0;
      DIR* d = ::opendir("/proc/self/fd");
      while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) ++count;
      }
      if (d != nullptr) ::closedir(d);
      put(1, std::to_string(count) + "\n");
    } else if (verb == "sigstate") {
      char buf[8192];
      int fd = ::open("/proc/self/status", O_RDONLY);
      ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
      if (fd >= 0) ::close(fd);
      std::string status(buf, n > 0 ? static_cast<size_t>(n) : 0);
      auto field = [&](const std::string& name) {
        size_t at = status.find(name + ":");
        if (at == std::string::npos) return std::string("?");
        size_t begin = status.find_first_not_of(" \t", at + name.size() + 1);
        return status.substr(begin, status.find('\n', begin) - begin);
      };
      put(1, "SigBlk: " + field("SigBlk") + " SigIgn: " + field("SigIgn") + "\n");
    } else if (verb == "ignoreterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      put(1, std::to_string(pid) + "\n");
    } else if (verb == "detached") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        for (;;) ::pause();
      }
      put(1, std::to_string(pid) + "\n");
    } else if (verb == "sleep") {
      sleep_ms(static_cast<long>(number(value)));
    } else if (verb == "hang") {
      for (;;) ::pause();
    } else if (verb == "raise") {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      int sig = static_cast<int>(number(value));
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      _exit(102);
    } else if (verb == "exit") {
      _exit(static_cast<int>(number(value)));
    } else {
      put(2, "process_helper: unknown step " + step + "\n");
      _exit(103);
    }
  }
  _exit(0);
}
