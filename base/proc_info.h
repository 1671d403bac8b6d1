// What the system tells about another running process: its parent and the
// name of its program. Used to say who holds something (a lock) in words a
// user can act on; never to decide whether to trust a process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace base::procinfo {

// ParentOf: the parent process id of `pid`; nullopt when there is no such
// process or the system does not say (Linux: the fourth field of
// /proc/<pid>/stat; macOS: the kernel's process table).
//
//   ParentOf(::getpid())  ->  ::getppid()
std::optional<pid_t> ParentOf(pid_t pid);

// ProgramName: the file name (last path element) of the program `pid` runs,
// "" when it cannot be told. Linux: the link /proc/<pid>/exe (a program file
// replaced since its start loses the kernel's " (deleted)" mark), else, for
// a process of another user whose link cannot be read, /proc/<pid>/comm,
// which the kernel cuts to 15 bytes; macOS: the process table's name.
//
//   ProgramName(pidOfAWorkbench)  ->  "tavik-tui"
std::string ProgramName(pid_t pid);

}  // namespace base::procinfo
