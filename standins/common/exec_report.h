// Starting a program from a stand-in and learning whether it runs: the child reports the error number of a
// failed start through a close-on-exec pipe, which a successful exec closes without a word.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace varnex::standins {

// 0 once the program runs (the pipe closed empty), else the error number the child wrote. Closes `fd`.
inline int read_exec_report(int fd) {
  int e = 0;
  ssize_t n;
  while ((n = ::read(fd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

// The child's way out when the program cannot start: the error number into `report`, then the child ends.
[[noreturn]] inline void report_exec_failure(int report, int e) {
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Forks; the child closes the reading end and runs `in_child(report)`, which execs the program or calls
// report_exec_failure. Gives 0 once the program runs, else the error number; `*pid` is the child's whenever one
// was made.
template <typename InChild>
int fork_with_exec_report(pid_t* pid, InChild&& in_child) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (child == 0) {
    ::close(report[0]);
    in_child(report[1]);
    report_exec_failure(report[1], ENOEXEC);
  }
  ::close(report[1]);
  *pid = child;
  return read_exec_report(report[0]);
}

}  // namespace varnex::standins
