// The pidfd of a process, made and closed where ThreadSanitizer does not see it.
//
// ThreadSanitizer keeps a table of the descriptors it has seen made, filled from the calls it
// intercepts, and Node's libuv (not instrumented) closes its own descriptors by a plain system
// call, which it does not see: a number that libuv has closed stays libuv's in that table. Any
// descriptor that is then made or closed under that number by an intercepted call looks like a
// race with libuv's making or last use of it: a close() looks like one with libuv's epoll_ctl on
// its socket pair, and an intercepted making frees the state that the table still holds for
// libuv's epoll descriptor. A pidfd is made by a system call that ThreadSanitizer does not
// intercept, so it is closed by one too: the runtime sees neither, as with libuv's own.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace pidfd {

// A descriptor that becomes readable when the process exits (pidfd_open), close-on-exec; -1 with
// errno set where there is none. Any thread.
inline int open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Closes a descriptor of open(). Any thread.
inline void close(int fd) { syscall(SYS_close, fd); }

}  // namespace pidfd
