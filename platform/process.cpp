/*
 * Starts child programs and keeps track of them afterwards. spawn builds argv and the environment,
 * then takes one of two paths. For children that must die with this process, it forks on the
 * single long-lived Spawner thread and sets the parent-death signal (fork_exec). For children
 * meant to outlive it, it uses posix_spawnp. On both paths the child gets the requested pipes
 * (stdin otherwise /dev/null), default signal dispositions and an empty signal mask. The returned
 * Child owns the pid and the parent's pipe ends, caches the exit status once reaped, and
 * terminates a child that is still unreaped when destroyed.
 */
#include "platform/process.h"

#include "platform/guarded.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace voramo::process {

namespace {

// Exit codes as a shell reports them: exit(3) gives 3, and death by signal 9 gives 128 + 9 = 137.
// Anything else gives -1.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Starts from this process's environment. An extra entry with a value sets or replaces that
// variable, and one holding nullopt removes it. The map orders the result by name, and entries
// without '=' are dropped.
std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The kernel sends the parent-death signal when the *thread* that forked ends, not the process.
// Children that must die with us are therefore forked from one thread that lives as long as the
// process does; callers on short-lived threads (a run, a request) hand the fork to it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs until the process ends
    return *s;
  }

  // Blocks the caller until the spawner thread has run fn. The packaged_task carries any exception
  // back through the future.
  void run(const std::function<void()>& fn) {
    std::packaged_task<void()> task(fn);
    auto done = task.get_future();
    queue_.with_lock([&](auto& q) { q.push_back(std::move(task)); });
    cv_.notify_one();
    done.get();  // rethrows what the fork threw
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }

  // Runs one task at a time in arrival order. The lambdas given to wait make it wait for a
  // non-empty deque and then take its front.
  void loop() {
    while (true) {
      std::packaged_task<void()> task = queue_.wait(
          cv_, [](const auto& q) { return !q.empty(); },
          [](auto& q) {
            auto front = std::move(q.front());
            q.pop_front();
            return front;
          });
      task();
    }
  }

  std::condition_variable cv_;
  Guarded<std::deque<std::packaged_task<void()>>> queue_;
};

// The program a bare name runs, found on our own PATH as posix_spawnp would.
std::string resolve_program(const std::string& name) {
  // A name containing a slash is used as given. An empty PATH entry, including the one a trailing
  // ':' leaves, means the current directory: "/usr/bin:" tries /usr/bin/name, then ./name. Returns
  // empty when nothing executable is found, which spawn reports as ENOENT.
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The report pipe is close-on-exec. A successful execve closes it and the parent reads end of
// file. Any failure here sends errno's bytes first, then exits with 127.
[[noreturn]] void child_fail(int report_fd) {
  const int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// dup2 onto the same number changes nothing, so a pipe end already on its target would keep its
// close-on-exec flag; the flag is cleared by hand instead. dup2 onto a different number gives a
// descriptor without the flag.
void move_fd(int from, int to, int report_fd) {
  if (from == to) {
    const int flags = ::fcntl(to, F_GETFD);
    if (flags < 0 || ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(report_fd);
  } else if (::dup2(from, to) < 0) {
    child_fail(report_fd);
  }
}

// fork + exec with the parent-death signal set in the child. Only async-signal-safe calls
// between fork and exec: everything the child needs is prepared beforehand.
pid_t fork_exec(const Options& opts, const std::string& program, char* const* argv, char* const* envp, int out_w,
                int in_r) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe");
  const pid_t parent = ::getpid();
  // Copied before fork because the child must not allocate.
  std::vector<std::pair<int, int>> extra(opts.extra_fds.begin(), opts.extra_fds.end());
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("spawn: fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    const int rep = report[1];
    // Checked after the signal is armed: if the parent died between fork and prctl, the signal
    // never comes, and the changed parent id shows that.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rep);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (opts.new_process_group && ::setpgid(0, 0) != 0) child_fail(rep);
    // Ignored dispositions and blocked signals survive execve, so both are reset here.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // stdout goes first, so merging copies the pipe onto 2 as well. Without a pipe, stderr joins
    // whatever stdout already is.
    if (out_w >= 0) {
      move_fd(out_w, 1, rep);
      if (opts.merge_stderr) move_fd(out_w, 2, rep);
    } else if (opts.merge_stderr) {
      move_fd(1, 2, rep);
    }
    if (in_r >= 0) {
      move_fd(in_r, 0, rep);
    } else {
      // If descriptor 0 was closed, open returns 0 itself. move_fd then only clears the flag, and
      // that descriptor must stay open.
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd < 0) child_fail(rep);
      move_fd(null_fd, 0, rep);
      if (null_fd != 0) ::close(null_fd);
    }
    // Each pair places the parent's descriptor on the number the child expects.
    for (const auto& [child_fd, parent_fd] : extra) move_fd(parent_fd, child_fd, rep);
    if (cwd && ::chdir(cwd) != 0) child_fail(rep);
    ::execve(program.c_str(), argv, envp);
    child_fail(rep);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // Blocks until execve succeeds (end of file) or the child reports a failure; reads interrupted
  // by EINTR are retried.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means the exec failed. The child is reaped so no zombie remains, and its error
  // becomes the exception.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error(std::string(std::strerror(err)));
  }
  return pid;
}

// Children that outlive us (a file opener) start the ordinary way.
int posix_spawn_detached(const Options& opts, char* const* argv, char* const* envp, int out_w, int in_r, pid_t* pid) {
  // Sets up the same descriptors and signal state as fork_exec, through spawn attributes. Returns
  // posix_spawnp's error number instead of throwing, and zero on success.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_w >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_w, 1);
    if (opts.merge_stderr) posix_spawn_file_actions_adddup2(&fa, out_w, 2);
  } else if (opts.merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (in_r >= 0) posix_spawn_file_actions_adddup2(&fa, in_r, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [child_fd, parent_fd] : opts.extra_fds) posix_spawn_file_actions_adddup2(&fa, parent_fd, child_fd);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot be given a disposition, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  const int rc = posix_spawnp(pid, argv[0], &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Child::~Child() {
  // A child that is still unreaped gets SIGTERM and up to a second before SIGKILL; the pipe ends
  // close afterwards.
  if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(1000));
  if (out_fd_ >= 0) ::close(out_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), in_fd_(o.in_fd_), group_(o.group_), status_(o.status_),
      line_buffer_(std::move(o.line_buffer_)) {
  // The source gives up its pid and descriptors, so its destructor neither signals the child nor
  // closes them.
  o.pid_ = -1;
  o.out_fd_ = -1;
  o.in_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Destroying first terminates and closes whatever this object held before it takes over o.
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

// Polls once without waiting. A child that has exited is reaped here and its status kept.
bool Child::running() { return pid_ > 0 && !wait_for(std::chrono::milliseconds(0)).has_value(); }

// The status is cached because a pid can be reaped only once. Polls waitpid with WNOHANG every 5
// ms until the deadline; a zero timeout makes exactly one poll. An error other than EINTR records
// -1.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Child::wait() {
  // Waits in one-hour slices until the status is known.
  while (!wait_for(std::chrono::hours(1))) {
  }
  return *status_;
}

void Child::kill_now() {
  if (pid_ <= 0 || status_) return;
  // A negative pid signals the whole process group, which the child leads when group_ is set.
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait();
}

// Sends SIGTERM, then SIGKILL once grace has passed. Returns the decoded status, for example 143
// for a child ended by SIGTERM, and -1 for a Child with no process.
int Child::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (status_) {
    if (group_) ::kill(-pid_, SIGKILL);  // leftovers of the group
    return *status_;
  }
  if (group_) ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  if (auto st = wait_for(grace)) {
    // The leader has exited; any process still in its group is killed.
    if (group_) ::kill(-pid_, SIGKILL);
    return *st;
  }
  kill_now();
  return *status_;
}

// Does at most one read of up to 8192 bytes. An empty result covers timeout, end of output and
// error alike.
std::string Child::read_stdout(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return {};
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[8192];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Hands out complete lines from line_buffer_ before reading more, with any trailing CR removed.
// Bytes after the last line feed wait in the buffer for a later call. At end of output it returns
// nullopt, and a final line without a line feed is not returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto nl = line_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = line_buffer_.substr(0, nl);
      line_buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
    // A poll that was interrupted or timed out goes back to the deadline check.
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    line_buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Closing the write end lets the child read end of file.
void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

Child spawn(const Options& opts) {
  if (opts.argv.empty()) throw std::runtime_error("spawn: empty argv");
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  // Both pipes are close-on-exec, so the parent's ends do not leak into any child. The child's
  // ends are placed on 0 and 1 explicitly.
  if (opts.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe");
  if (opts.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe");

  std::vector<char*> argv;
  // These pointers point into opts and env_strings, which outlive the spawn call; exec does not
  // write through them.
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto env_strings = build_env(opts.env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  std::string failure;
  if (opts.die_with_parent) {
    const std::string program = resolve_program(opts.argv[0]);
    if (program.empty()) {
      rc = ENOENT;
    } else {
      try {
        Spawner::instance().run([&] { pid = fork_exec(opts, program, argv.data(), envp.data(), out_pipe[1], in_pipe[0]); });
      } catch (const std::exception& e) {
        rc = -1;
        failure = e.what();
      }
    }
  } else {
    rc = posix_spawn_detached(opts, argv.data(), envp.data(), out_pipe[1], in_pipe[0], &pid);
  }
  // The parent drops the child's ends, so end of file on stdout depends only on the child's side.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  // rc is ENOENT when no program was found, posix_spawnp's error number, or -1 with the exception
  // text in failure.
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    throw std::runtime_error("spawn " + opts.argv[0] + ": " + (failure.empty() ? std::strerror(rc) : failure));
  }
  Child c;
  c.pid_ = pid;
  c.out_fd_ = out_pipe[0];
  c.in_fd_ = in_pipe[1];
  c.group_ = opts.new_process_group;
  return c;
}

// stdout and stderr are always captured together. Reads happen in 100 ms polls so the deadline is
// checked even while the child is quiet. A read returning zero means every writer closed the pipe,
// and wait then gives the status. At the deadline the child gets 2 seconds after SIGTERM, and the
// output read so far is kept.
RunResult run(const Options& opts, std::chrono::milliseconds timeout) {
  Options o = opts;
  o.capture_stdout = true;
  o.merge_stderr = true;
  RunResult r;
  Child c = spawn(o);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      r.timed_out = true;
      r.status = c.terminate(std::chrono::milliseconds(2000));
      return r;
    }
    pollfd p{c.stdout_fd(), POLLIN, 0};
    const int pr = ::poll(&p, 1, 100);
    if (pr > 0) {
      char buf[8192];
      const ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      r.status = c.wait();
      return r;
    }
  }
}

bool start_detached(const std::vector<std::string>& argv) {
  try {
    Options o;
    o.argv = argv;
    // Takes the posix_spawnp path, so the child is not tied to this process's lifetime.
    o.die_with_parent = false;
    Child c = spawn(o);
    // A second thread reaps it so that no zombie is left and the caller does not wait.
    std::thread([child = std::move(c)]() mutable { child.wait(); }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// readlink adds no terminator, so n gives the length; the result is empty on failure.
std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace voramo::process
