// One posted event as the event server holds it: a copy of the event's bytes, made once when
// it is posted and never changed, so every connection it is queued on shares the one object
// (through shared_ptr) from any thread without a lock.
#pragma once

#include <cstddef>
#include <vector>

namespace Quorvane {
namespace Ipc {

struct IpcEvent {
    IpcEvent(const char* bytes, size_t size) : data(bytes, bytes + size) {}

    const std::vector<char> data;
};

}  // namespace Ipc
}  // namespace Quorvane
