// Runs the built korvel program as a user would and captures what it says.
//
//   RunResult r = run_korvel({"page", fixture("one.dclg"), "2"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "...");
//
// Standard input, output and error are pipes read and written together with
// poll, so a chatty child never blocks on a full pipe while we wait on
// another one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace korvel::testing {

// Under AddressSanitizer, which reserves terabytes of address space, a
// limit on it means nothing.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

struct RunOptions {
  std::string stdin_data;                   // fed to the child, then closed
  std::map<std::string, std::string> env;   // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;       // removed from the inherited environment
  std::optional<std::string> cwd;           // working directory of the child
  std::optional<std::string> stdout_path;   // send standard output to this file instead of a pipe
  std::optional<std::string> stderr_path;   // the same for standard error
  bool close_stdout = false;                // standard output is a pipe nobody reads (closed at once)
  std::optional<uint64_t> address_space;    // the child's address-space limit in bytes (through prlimit)
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal number when killed by a signal
  long peak_rss_kb = 0;  // the child's largest resident set, in KiB
  std::string out;
  std::string err;
};

inline std::string fixture(const std::string& name) { return std::string(KORVEL_FIXTURES) + "/" + name; }

namespace detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

inline std::array<int, 2> make_pipe() {
  std::array<int, 2> fds;
  check(::pipe2(fds.data(), O_CLOEXEC) == 0, "pipe2");
  return fds;
}

inline std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name)) continue;
    bool unset = false;
    for (const auto& u : options.unset_env) unset = unset || u == name;
    if (!unset) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace detail

// Runs a program with the given arguments (program path first).
inline RunResult run_program(std::vector<std::string> argv, const RunOptions& options = {}) {
  if (options.address_space) {
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(*options.address_space), "--"});
  }
  // A child that exits without reading its input must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);

  auto in = detail::make_pipe();
  auto out = detail::make_pipe();
  auto err = detail::make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (options.stdout_path) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  if (options.stderr_path) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // Nobody will ever read this pipe: the child's first write fails at once.
  if (options.close_stdout) ::close(out[0]);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = detail::child_environment(options);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  // The child starts with every signal at its default action, as from a
  // shell, whatever this test process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int spawned = posix_spawn(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    if (!options.close_stdout) ::close(out[0]);
    ::close(err[0]);
    errno = spawned;
    detail::check(false, "posix_spawn");
  }

  RunResult result;
  std::string_view pending = options.stdin_data;
  int in_fd = in[1];
  if (pending.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = options.close_stdout ? -1 : out[0];
  int err_fd = err[0];

  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    std::array<pollfd, 3> fds = {pollfd{in_fd, POLLOUT, 0}, pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      detail::check(false, "poll");
    }
    if (in_fd >= 0 && fds[0].revents != 0) {
      ssize_t n = ::write(in_fd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    std::array<std::pair<int*, std::string*>, 2> readers = {std::pair{&out_fd, &result.out},
                                                            std::pair{&err_fd, &result.err}};
    for (size_t k = 0; k < readers.size(); ++k) {
      int& fd = *readers[k].first;
      if (fd < 0 || fds[k + 1].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        readers[k].second->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }

  int wstatus = 0;
  struct rusage usage {};
  while (::wait4(pid, &wstatus, 0, &usage) < 0) detail::check(errno == EINTR, "wait4");
  result.peak_rss_kb = usage.ru_maxrss;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// The environment that preloads a shim (tests/cli/shims), which notes what
// it did in the file `notes`, with `more` added.
inline std::map<std::string, std::string> preloading(const char* shim, const std::string& notes,
                                                     std::map<std::string, std::string> more = {}) {
  std::string asan_options = "verify_asan_link_order=0";  // the shim comes before the sanitizer's runtime
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan_options = std::string(inherited) + ":" + asan_options;
  more.insert({{"LD_PRELOAD", shim}, {"KORVEL_SHIM_NOTES", notes}, {"ASAN_OPTIONS", asan_options}});
  return more;
}

// Runs korvel with the given arguments (without the program name).
inline RunResult run_korvel(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv = {KORVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

}  // namespace korvel::testing
