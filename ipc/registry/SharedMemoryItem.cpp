/*
 * Implements a byte buffer shared by reference count: copying an item shares the bytes, moving
 * hands them over, and the last item to let go frees them. Items meet only in the counter object,
 * which owns the buffer; each item keeps its own length and data pointer.
 */
#include "ipc/registry/SharedMemoryItem.h"

#include <algorithm>
#include <cstring>

namespace Quorvane {
namespace StdUtil {

void RefCountBase::Release() {
    // fetch_sub returns the count before the subtraction: of two owners the first sees 2 and
    // stops, the second sees 1 and frees. The bytes go first, since nothing may touch the counter
    // after DeleteThis().
    if (useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ReleaseResource();
        DeleteThis();
    }
}

void SharedMemoryItemRefCount::ReleaseResource() {
    delete[] bytes;
    bytes = nullptr;
}

void SharedMemoryItemRefCount::DeleteThis() {
    delete this;
}

SharedMemoryItem::SharedMemoryItem(uint32_t length) : SharedMemoryItem(nullptr, 0, length) {}

SharedMemoryItem::SharedMemoryItem(const void* source, uint32_t sourceLength, uint32_t minLength)
    : length(std::max(sourceLength, minLength)) {
    // The parentheses zero the buffer: 5 source bytes with a minimum of 8 leave 3 zero bytes at
    // the end. Length 0 still allocates one byte.
    data = new unsigned char[length == 0 ? 1 : length]();
    if (source && sourceLength > 0)
        std::memcpy(data, source, sourceLength);
    // No destructor runs when a constructor throws, so the buffer must be freed here.
    try {
        refCount = new SharedMemoryItemRefCount(data);
    } catch (...) {
        delete[] data;
        throw;
    }
}

SharedMemoryItem::SharedMemoryItem(const SharedMemoryItem& other)
    : length(other.length), data(other.data), refCount(other.refCount) {
    if (refCount)
        refCount->AddRef();
}

SharedMemoryItem::SharedMemoryItem(SharedMemoryItem&& other) noexcept
    : length(other.length), data(other.data), refCount(other.refCount) {
    // Emptying the source leaves its destructor nothing to release; otherwise one reference would
    // be dropped twice.
    other.length = 0;
    other.data = nullptr;
    other.refCount = nullptr;
}

SharedMemoryItem& SharedMemoryItem::operator=(const SharedMemoryItem& other) {
    if (this != &other) {
        // Adding before dropping keeps a buffer shared by both sides alive: the count goes 2, 3,
        // 2.
        if (other.refCount)
            other.refCount->AddRef();
        Reset();
        length = other.length;
        data = other.data;
        refCount = other.refCount;
    }
    return *this;
}

SharedMemoryItem& SharedMemoryItem::operator=(SharedMemoryItem&& other) noexcept {
    // Without this test, moving an item onto itself would release its own buffer.
    if (this != &other) {
        Reset();
        length = other.length;
        data = other.data;
        refCount = other.refCount;
        other.length = 0;
        other.data = nullptr;
        other.refCount = nullptr;
    }
    return *this;
}

SharedMemoryItem::~SharedMemoryItem() {
    Reset();
}

void SharedMemoryItem::Reset() {
    if (refCount)
        refCount->Release();
    length = 0;
    data = nullptr;
    refCount = nullptr;
}

}  // namespace StdUtil
}  // namespace Quorvane
