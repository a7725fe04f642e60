// Starting a helper program (a browser, the service manager's runner) for the sign-in page:
// without a shell, found on PATH, with standard input from /dev/null, standard output sent to
// standard error (the host's standard output is for its own lines), no descriptor of ours beyond
// those three, and the signal mask and dispositions reset, so that the program does not inherit
// what the server's threads block or ignore.
// Thread-safety: any thread; nothing is shared.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {

// Starts `args` (args[0] is the program). With `ownProcessGroup` the child leads a process group
// of its own. On success `child` is its pid; otherwise false with the reason in `error`.
bool SpawnProgram(const std::vector<std::string>& args, bool ownProcessGroup, pid_t& child, std::string& error);

}  // namespace WebServices
}  // namespace Quorvane
