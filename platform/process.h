// Child processes: spawn with pipes, wait with a deadline, always reap.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voramo::process {

struct Options {
  std::vector<std::string> argv;
  // Added to (or replacing entries of) the parent's environment; a nullopt value removes the key.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  bool capture_stdout = false;  // readable through Child::read_stdout
  bool merge_stderr = false;    // stderr goes where stdout goes
  bool pipe_stdin = false;
  bool new_process_group = true;
  // The child is killed (SIGKILL) when this process ends, however it ends, so that a killed
  // server leaves no browser, installer or test server behind.
  bool die_with_parent = true;
  // Extra descriptors handed to the child: child fd number -> parent fd (dup2'ed in the child).
  std::map<int, int> extra_fds;
};

class Child {
 public:
  Child() = default;
  ~Child();  // kills and reaps a child that still runs
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits at most `timeout` for the child to end; its exit status (128+signal when killed).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();
  // SIGTERM, then SIGKILL after `grace`; reaps the child (and its process group).
  int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void kill_now();
  // Reads what is available on the captured stdout, waiting at most `timeout`; empty on end.
  std::string read_stdout(std::chrono::milliseconds timeout);
  // Reads until a line ends, the deadline passes or the stream closes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  int stdout_fd() const { return out_fd_; }
  int stdin_fd() const { return in_fd_; }
  void close_stdin();

 private:
  friend Child spawn(const Options& opts);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  bool group_ = false;
  std::optional<int> status_;
  std::string line_buffer_;
};

// Throws std::runtime_error when the program cannot be started.
Child spawn(const Options& opts);

// Runs to completion with a time limit; the output (stdout+stderr) and the exit status.
struct RunResult {
  int status = -1;
  bool timed_out = false;
  std::string output;
};
RunResult run(const Options& opts, std::chrono::milliseconds timeout);

// Starts a program detached from us (not waited for), e.g. a file opener.
bool start_detached(const std::vector<std::string>& argv);

// Path of the running executable.
std::string self_exe();

}  // namespace voramo::process
