// A pidfd of a process, made where ThreadSanitizer sees it made.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define PELORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELORA_THREAD_SANITIZER 1
#endif
#endif

namespace pidfd {

// A descriptor that becomes readable when the process exits (pidfd_open), close-on-exec; -1 with
// errno set where there is none. Any thread.
//
// ThreadSanitizer learns that a descriptor is new only from the calls it intercepts, and it
// intercepts no pidfd_open: the pidfd would take a number that the runtime still thinks belongs
// to whichever descriptor last had it (libuv closes its own by a plain system call), and closing
// the pidfd would look like a race with that descriptor's last use. Under ThreadSanitizer the
// pidfd is therefore moved onto the number of an eventfd made by an intercepted call, by system
// calls that the runtime does not see; it then sees the descriptor made here, and closed by
// close() wherever that happens.
inline int open(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#ifdef PELORA_THREAD_SANITIZER
  if (fd < 0) return fd;
  int seen = eventfd(0, EFD_CLOEXEC);
  if (seen < 0 || syscall(SYS_dup3, fd, seen, O_CLOEXEC) < 0) {
    int code = errno;
    syscall(SYS_close, fd);
    if (seen >= 0) ::close(seen);
    errno = code;
    return -1;
  }
  syscall(SYS_close, fd);
  return seen;
#else
  return fd;
#endif
}

}  // namespace pidfd
