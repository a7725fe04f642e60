/*
 * Turns an argument list into a running child through posix_spawnp, with the child's descriptors,
 * signal state and optional process group described as spawn actions and attributes, so that the
 * calling process keeps its own unchanged.
 */
#include "webservices/oidc/browser/SpawnProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace Quorvane {
namespace WebServices {

bool SpawnProgram(const std::vector<std::string>& args, bool ownProcessGroup, pid_t& child, std::string& error) {
    if (args.empty() || args[0].empty()) {
        error = "no program to start";
        return false;
    }
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    // argv needs writable char pointers, hence the copy. `words` must not change after this loop,
    // or the pointers in argv would dangle.
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownProcessGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, flags);
    // Group 0 makes the child's own pid its group id.
    if (ownProcessGroup)
        posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    child = -1;
    const int result = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp hands back the error number as its result, so errno is not consulted.
    if (result != 0) {
        error = "cannot start " + args[0] + ": " + std::strerror(result);
        return false;
    }
    return true;
}

}  // namespace WebServices
}  // namespace Quorvane
