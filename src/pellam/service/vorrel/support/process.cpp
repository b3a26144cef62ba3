#include "pellam/service/vorrel/support/process.h"

#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/sigpipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellam::support {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes the descriptors it owns when the run ends, however it ends.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.fd = fds[0];
    write.fd = fds[1];
    // With a standard stream closed, a pipe end could land on 0-2 and be overwritten while
    // the child's streams are set up; keep every end above them.
    return lift(read) && lift(write);
  }
  static bool lift(Fd& f) {
    if (f.fd > 2) return true;
    int moved = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    f.reset();
    f.fd = moved;
    return true;
  }
};

std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [k, v] : extra) overridden = overridden || k == name;
    if (!overridden) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::string search_path(const std::string& name, const std::string& path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) {
      if (candidate[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) candidate = std::string(cwd) + "/" + candidate;
      }
      return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string default_path() {
  const char* path_env = std::getenv("PATH");
  return path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
}

// How long a wait for a child goes without looking whether the caller asked to stop.
constexpr int STOP_POLL_MS = 50;

// Waits for the child; past the deadline (if any), or once the caller asks to stop, it is
// killed. True when it was killed at the deadline.
bool wait_child(pid_t pid, int& status, bool has_deadline, std::chrono::steady_clock::time_point deadline,
                bool& stopped) {
  bool killed = false;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    pid_t got = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (got == pid) return killed && !stopped;
    if (got < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (got == 0) {
      stopped = interrupt_requested();
      if (stopped || (has_deadline && std::chrono::steady_clock::now() >= deadline)) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
      }
    }
  }
}

// The three standard streams of a child: our ends and its ends.
struct ChildPipes {
  Pipe in, out, err;
  bool open() { return in.open() && out.open() && err.open(); }
  // Once the child holds its ends, ours of them must close, or its end-of-file never comes.
  void close_child_ends() {
    in.read.reset();
    out.write.reset();
    err.write.reset();
  }
  void close_all() {
    in.write.reset();
    out.read.reset();
    err.read.reset();
  }
};

// The program argv[0] names: a path is used as given (relative to the child's directory
// when cwd is set), a bare name is looked up in the PATH the child gets. Empty: not found.
std::string resolve_program(const std::string& name, const ProcessOptions& options) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = default_path();
  for (const auto& [k, v] : options.env)
    if (k == "PATH") path = v;
  return name.empty() ? "" : search_path(name, path);
}

// Starts the child on the pipes' ends; posix_spawn's error, 0 when it started.
int spawn_child(const std::string& program, const std::vector<std::string>& argv, const ProcessOptions& options,
                const ChildPipes& pipes, const sigset_t& mask, pid_t& pid) {
  std::vector<std::string> env = build_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in.read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err.write.fd, 2);
  // Only the three standard streams reach the child, whatever else this process has open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with our signal mask as it was before the guard, and with default
  // handling of the signals a host interpreter may ignore.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Feeds `input` to the child and drains its output and error pipes into `out` and `err`,
// all three at once so that neither side blocks on a full pipe, until every pipe is closed.
// True when the deadline (if any) passed first.
bool exchange_with_child(ChildPipes& pipes, const std::string& input, SigpipeGuard& sigpipe, bool has_deadline,
                         std::chrono::steady_clock::time_point deadline, std::string& out, std::string& err) {
  Fd& to_child = pipes.in.write;
  for (int fd : {to_child.fd, pipes.out.read.fd, pipes.err.read.fd})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t fed = 0;
  if (input.empty()) to_child.reset();

  char buf[65536];
  while (to_child.fd >= 0 || pipes.out.read.fd >= 0 || pipes.err.read.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (to_child.fd >= 0) fds[n++] = {to_child.fd, POLLOUT, 0};
    if (pipes.out.read.fd >= 0) fds[n++] = {pipes.out.read.fd, POLLIN, 0};
    if (pipes.err.read.fd >= 0) fds[n++] = {pipes.err.read.fd, POLLIN, 0};
    if (interrupt_requested()) break;
    int wait_ms = STOP_POLL_MS;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, wait_ms));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == to_child.fd) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          to_child.reset();
          continue;
        }
        size_t chunk = std::min<size_t>(input.size() - fed, 65536);
        ssize_t w = ::write(fd, input.data() + fed, chunk);
        if (w > 0) {
          fed += static_cast<size_t>(w);
          if (fed == input.size()) to_child.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          if (errno == EPIPE) sigpipe.caused();
          to_child.reset();  // the child stopped reading
        }
      } else {
        std::string& sink = fd == pipes.out.read.fd ? out : err;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          (fd == pipes.out.read.fd ? pipes.out.read : pipes.err.read).reset();
        }
      }
    }
  }
  return false;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  return search_path(name, default_path());
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.err = "no program given";
    result.start_error = ENOENT;
    return result;
  }
  const std::string program = resolve_program(argv[0], options);
  if (program.empty()) {
    result.err = "program not found: " + argv[0];
    result.start_error = ENOENT;
    return result;
  }
  ChildPipes pipes;
  if (!pipes.open()) {
    result.start_error = errno;
    result.err = std::string("cannot create pipes: ") + std::strerror(result.start_error);
    return result;
  }

  SigpipeGuard sigpipe;
  pid_t pid = -1;
  if (int rc = spawn_child(program, argv, options, pipes, sigpipe.old_mask(), pid); rc != 0) {
    result.err = "cannot run " + argv[0];
    if (!options.cwd.empty()) result.err += " in " + options.cwd;
    result.err += std::string(": ") + std::strerror(rc);
    result.start_error = rc;
    return result;
  }
  result.started = true;
  pipes.close_child_ends();

  using clock = std::chrono::steady_clock;
  const bool has_deadline = options.timeout_seconds > 0;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(has_deadline ? options.timeout_seconds : 0));
  result.timed_out =
      exchange_with_child(pipes, options.stdin_data, sigpipe, has_deadline, deadline, result.out, result.err);
  if (result.timed_out) ::kill(pid, SIGKILL);
  pipes.close_all();

  int status = 0;
  bool stopped = false;
  try {
    // The child may have closed its pipes and still run: the deadline holds here too.
    if (wait_child(pid, status, has_deadline, deadline, stopped)) result.timed_out = true;
  } catch (const std::system_error& e) {
    result.err += std::string("cannot wait for child: ") + e.what();
    return result;
  }
  // A child is no reason to outlive a stop: it was killed above, and the work ends here.
  if (stopped) throw Interrupted();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = -result.signal;
  }
  return result;
}

}  // namespace pellam::support
