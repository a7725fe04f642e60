// Reads a shared-memory region of the shared directory as a list of items of record type T.
// Items keep their own length (an item shorter than T is padded with zeros to T when it is
// written back; an empty item costs no allocation). Open() takes the region's inter-process lock,
// which stays held until the reader is destroyed, so one reader is one locked visit of the
// region. A reader is used by one thread.
#pragma once

#include "ipc/registry/SharedMemoryDescriptor.h"
#include "ipc/registry/SharedMemoryItem.h"
#include "ipc/registry/SharedMemoryRegion.h"

#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace Quorvane {
namespace StdUtil {

template <typename T>
class SharedMemoryReader {
public:
    enum class OpenMode { kReadOnly, kReadWriteCreate };
    using Items = std::vector<SharedMemoryItem>;

    explicit SharedMemoryReader(SharedMemoryDescriptor* descriptor, OpenMode mode = OpenMode::kReadOnly)
        : descriptor(descriptor), mode(mode) {}
    virtual ~SharedMemoryReader() { Close(); }
    SharedMemoryReader(const SharedMemoryReader&) = delete;
    SharedMemoryReader& operator=(const SharedMemoryReader&) = delete;

    // Locks, opens and maps the region; idempotent. False when the lock could not be taken,
    // the region does not exist (read-only) or could not be opened (logged).
    bool Open() {
        if (opened)
            return true;
        notFound = false;
        try {
            if (!descriptor->Lock()) {
                descriptor->ReportError((boost::format("Failed to open shared memory %1%. The inter-process "
                                                       "mutex %2% could not be locked.") %
                                         descriptor->MessageName() % descriptor->LockName())
                                            .str());
                return false;
            }
            locked = true;
            const auto result = SharedMemoryRegion::Open(*descriptor, mode == OpenMode::kReadWriteCreate,
                                                         file, region, regionFile);
            opened = result == SharedMemoryRegion::OpenResult::kOpened;
            notFound = result == SharedMemoryRegion::OpenResult::kNotFound;
        } catch (...) {
            std::cout << "Exception in SharedMemoryReader::Open" << std::endl;
            opened = false;
        }
        if (!opened)
            ReleaseLock();
        return opened;
    }

    // Replaces `items` with the region's items and returns their number (0 when not opened).
    int Read(Items& items) {
        items.clear();
        itemsComplete = true;
        if (!Open())
            return 0;
        return SharedMemoryRegion::ReadItems(*descriptor, region, items, itemsComplete);
    }

    bool IsOpened() const { return opened; }
    // True after an Open() that found no region (read-only mode).
    bool NotFound() const { return notFound; }
    size_t RegionSize() const { return region.get_size(); }
    // The region file's path ("" when the shared directory was unusable).
    const std::string& Path() const { return regionFile.path; }
    // True when the last Read() left out part of what the region holds: items past one that does
    // not fit, or the bytes of a file larger than the region's size (both logged at Error).
    bool CutShort() const { return !itemsComplete || regionFile.fileSize > descriptor->RequiredSize(); }

protected:
    SharedMemoryDescriptor* descriptor;
    boost::interprocess::file_mapping file;
    boost::interprocess::mapped_region region;
    OpenMode mode;
    bool opened = false;

private:
    void Close() {
        if (opened) {
            boost::interprocess::mapped_region().swap(region);
            boost::interprocess::file_mapping().swap(file);
            opened = false;
        }
        ReleaseLock();
    }
    void ReleaseLock() {
        if (locked) {
            descriptor->Unlock();
            locked = false;
        }
    }

    bool locked = false;  // only a lock this reader took is released
    bool notFound = false;
    bool itemsComplete = true;
    SharedMemoryRegion::RegionFile regionFile;
};

}  // namespace StdUtil
}  // namespace Quorvane
