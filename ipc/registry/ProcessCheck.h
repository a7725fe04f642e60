// Process liveness from /proc: is a process running, and is it still the named executable.
// Also the normalised path of this process's own executable as the registry records it.
// All functions are stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Quorvane {
namespace Ipc {

// Exit code value meaning "not read" (exit codes of other processes are not readable here).
constexpr uint32_t kExitCodeUnknown = 4294967295u;

// True when process `pid` exists and is not a zombie. A process of another user (one this
// process may not signal) counts as alive whatever its image. Otherwise, with a non-empty
// `executablePath`, a process whose image file name differs from the path's file name (compared
// without regard to case) is not "alive". With pid 0, the first other running process whose
// image file name matches `executablePath`'s is looked up and checked. `exitCode` is always set
// to kExitCodeUnknown.
bool IsProcessAlive(uint64_t pid, const std::wstring& executablePath, uint32_t& exitCode);

// Backslashes become slashes, runs of slashes collapse into one, a trailing slash is dropped
// unless the path is only "/". A leading slash is kept.
std::string NormalizeExecutablePath(const std::string& path);

// The normalised absolute path of this process's executable (/proc/self/exe); empty if unknown.
std::string CurrentExecutablePath();

}  // namespace Ipc
}  // namespace Quorvane
