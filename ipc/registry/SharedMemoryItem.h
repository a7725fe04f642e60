// One item of a shared-memory region held in process memory: its length and a copy of its
// bytes. Copies of an item share the bytes through an atomic use count; the last copy to go
// frees them. An item and its copies may be released from different threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quorvane {
namespace StdUtil {

// Intrusive use count: starts at 1; the release that reaches 0 frees the resource and then
// the counter itself.
class RefCountBase {
public:
    RefCountBase() : useCount(1) {}
    RefCountBase(const RefCountBase&) = delete;
    RefCountBase& operator=(const RefCountBase&) = delete;

    void AddRef() { useCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    uint32_t UseCount() const { return useCount.load(std::memory_order_acquire); }

protected:
    virtual void ReleaseResource() = 0;
    virtual void DeleteThis() = 0;
    virtual ~RefCountBase() = default;

private:
    std::atomic<uint32_t> useCount;
};

// Owns the record bytes of one SharedMemoryItem (allocated with new[]).
class SharedMemoryItemRefCount : public RefCountBase {
public:
    explicit SharedMemoryItemRefCount(unsigned char* bytes) : bytes(bytes) {}

protected:
    void ReleaseResource() override;
    void DeleteThis() override;

private:
    unsigned char* bytes;
};

class SharedMemoryItem {
public:
    SharedMemoryItem() = default;
    // A zero-filled item of `length` bytes.
    explicit SharedMemoryItem(uint32_t length);
    // An item of max(length, minLength) bytes: `length` bytes copied from `source`, the rest zero.
    SharedMemoryItem(const void* source, uint32_t length, uint32_t minLength);
    SharedMemoryItem(const SharedMemoryItem& other);
    SharedMemoryItem(SharedMemoryItem&& other) noexcept;
    SharedMemoryItem& operator=(const SharedMemoryItem& other);
    SharedMemoryItem& operator=(SharedMemoryItem&& other) noexcept;
    ~SharedMemoryItem();

    uint32_t Length() const { return length; }
    unsigned char* Data() { return data; }
    const unsigned char* Data() const { return data; }
    // Number of items sharing these bytes (0 for an empty item).
    uint32_t UseCount() const { return refCount ? refCount->UseCount() : 0; }

private:
    void Reset();

    uint32_t length = 0;
    unsigned char* data = nullptr;
    SharedMemoryItemRefCount* refCount = nullptr;
};

}  // namespace StdUtil
}  // namespace Quorvane
