// Rewrites a shared-memory region of the shared directory: a SharedMemoryReader that is always
// opened read-write (creating or growing the region) and can write the item list back while it
// holds the lock. Used by one thread.
#pragma once

#include "ipc/registry/SharedMemoryReader.h"
#include "ipc/registry/SharedMemoryRegion.h"

namespace Quorvane {
namespace StdUtil {

template <typename T>
class SharedMemoryWriter : public SharedMemoryReader<T> {
public:
    using typename SharedMemoryReader<T>::Items;

    explicit SharedMemoryWriter(SharedMemoryDescriptor* descriptor)
        : SharedMemoryReader<T>(descriptor, SharedMemoryReader<T>::OpenMode::kReadWriteCreate) {}

    // Writes `items` (as many as fit, each at least as long as T) and returns how many were
    // written; 0 when not opened.
    int Write(const Items& items) {
        if (!this->Open())
            return 0;
        return SharedMemoryRegion::WriteItems(*this->descriptor, this->region,
                                              static_cast<uint32_t>(sizeof(T)), items);
    }
};

}  // namespace StdUtil
}  // namespace Quorvane
