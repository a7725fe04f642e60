/*
 * Opens, checks and maps the file behind a descriptor, then reads or writes the item list inside
 * the mapping. Open yields a mapping of at most the required size, and ReadItems and WriteItems
 * take their bounds from that mapping alone, not from the file. The layout is a format word at 0,
 * a count at 4 and, from 8, items stored back to back as a 4-byte length and its bytes.
 * Descriptors opened here are closed on return, while the mapping lives on in the caller's `file`
 * and `region`.
 */
#include "ipc/registry/SharedMemoryRegion.h"

#include "ipc/registry/SharedDirectory.h"
#include "shared/qvlog/LogFormat.h"

#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane {
namespace StdUtil {
namespace SharedMemoryRegion {
namespace {

namespace bip = boost::interprocess;

// LoadU32 and StoreU32 copy bytes without swapping them, so the stored order has to be the
// machine's own.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the region is little-endian and read in place");

// Closes a descriptor at scope exit, which covers the many early returns of Open. A negative
// value, as a failed openat gives, may be held and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by the second close that number might belong
    // to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

// `code` is 0 when no system call failed and the file itself was refused.
void LogOpenFailure(const SharedMemoryDescriptor& d, int code, const std::string& message) {
    d.ReportError((boost::format("Failed to open shared memory %1%. Error: %2%: %3%") % d.MessageName() %
                   code % message)
                      .str());
}

// Used once the region was found missing and making it failed, so the log tells this apart from a
// failure on an existing file.
void LogCreateFailure(const SharedMemoryDescriptor& d, int code, const std::string& message) {
    d.ReportError((boost::format("Failed to create shared memory %1%. Error: %2%: %3%") % d.MessageName() %
                   code % message)
                      .str());
}

// Goes through memcpy because item lengths are not aligned: after a 5-byte item at offset 8 the
// next length word starts at 17.
uint32_t LoadU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void StoreU32(unsigned char* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Maps the first `size` bytes of the open file `fd` through its /proc/self/fd link, which names
// this very file even if the path in the shared directory is replaced meanwhile.
void Map(int fd, bool writable, size_t size, bip::file_mapping& file, bip::mapped_region& region) {
    // Both objects are built as locals and swapped in last, so when either constructor throws, the
    // caller's `file` and `region` are left as they were. The mapping opens the link itself, so it
    // does not depend on `fd` staying open afterwards.
    const bip::mode_t mode = writable ? bip::read_write : bip::read_only;
    bip::file_mapping mapping(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
    bip::mapped_region mapped(mapping, mode, 0, size);
    file.swap(mapping);
    region.swap(mapped);
}

// Why a file that is not a regular file of the current user is refused as the region.
std::string WhyNotUsable(const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return " is a directory, not a regular file";
    if (!S_ISREG(st.st_mode))
        return " is not a regular file";
    // Reached only for a regular file, so the owner is the one reason left.
    return (boost::format(" is owned by user id %1%, not by the current user (user id %2%)") % st.st_uid %
            ::geteuid())
        .str();
}

}  // namespace

OpenResult Open(const SharedMemoryDescriptor& descriptor, bool writable, bip::file_mapping& file,
                bip::mapped_region& region, RegionFile& found) {
    const std::string& name = descriptor.Name();
    // Cleared first, so a failure below cannot leave the path or size of an earlier open behind.
    found = RegionFile();
    std::string directory, error;
    int code = 0;
    const int dirFdValue = Ipc::OpenSharedDirectory(directory, error, &code);
    if (dirFdValue < 0) {
        LogOpenFailure(descriptor, code, error);
        return OpenResult::kFailed;
    }
    Fd dirFd(dirFdValue);
    found.path = directory + "/" + name;

    // The name is looked up relative to the directory already opened, so replacing the directory's
    // path in between has no effect.
    Fd fd(::openat(dirFd.Get(), name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0 && errno == ENOENT) {
        if (!writable)
            return OpenResult::kNotFound;
        // O_EXCL makes this fail if the name has appeared since the first openat, so the code
        // below works only on a file it created itself, still empty.
        Fd createdFd(
            ::openat(dirFd.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (createdFd.Get() < 0) {
            // errno is copied at once because formatting and logging may overwrite it.
            code = errno;
            LogCreateFailure(descriptor, code, std::strerror(code));
            return OpenResult::kFailed;
        }
        // Extending the empty file makes it read as zeros. If that fails the name is removed
        // again, so the next writable open starts from creation rather than from an empty
        // leftover.
        if (::ftruncate(createdFd.Get(), descriptor.RequiredSize()) != 0) {
            code = errno;
            LogCreateFailure(descriptor, code, std::strerror(code));
            ::unlinkat(dirFd.Get(), name.c_str(), 0);
            return OpenResult::kFailed;
        }
        try {
            Map(createdFd.Get(), true, descriptor.RequiredSize(), file, region);
        } catch (const bip::interprocess_exception& e) {
            LogCreateFailure(descriptor, e.get_native_error(), e.what());
            return OpenResult::kFailed;
        } catch (const std::exception& e) {
            descriptor.ReportError(
                (boost::format("Failed to create shared memory %1%. Error: std::exception: %2%") %
                 descriptor.MessageName() % e.what())
                    .str());
            return OpenResult::kFailed;
        }
        // A fresh file is zero-filled; the header is set explicitly all the same.
        auto* base = static_cast<unsigned char*>(region.get_address());
        // Format 0 stays until WriteItems stores kFormatVersion; a count of 0 makes ReadItems
        // return an empty list.
        StoreU32(base + kFormatOffset, 0);
        StoreU32(base + kCountOffset, 0);
        return OpenResult::kOpened;
    }
    if (fd.Get() < 0) {
        code = errno;
        // A symbolic link is refused by O_NOFOLLOW; say so rather than "too many levels".
        LogOpenFailure(descriptor, code,
                       code == ELOOP ? found.path + " is a symbolic link, not a regular file"
                                     : found.path + ": " + std::strerror(code));
        return OpenResult::kFailed;
    }

    struct stat st {};
    // Asks about the open descriptor, not the path, so the type, owner and size checked here
    // belong to the very file that Map maps.
    if (::fstat(fd.Get(), &st) != 0) {
        code = errno;
        LogOpenFailure(descriptor, code, std::strerror(code));
        return OpenResult::kFailed;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        LogOpenFailure(descriptor, 0, found.path + WhyNotUsable(st));
        return OpenResult::kFailed;
    }
    // Taken before any growing; SharedMemoryReader::CutShort compares it with the required size to
    // tell that bytes were left out.
    found.fileSize = static_cast<uint64_t>(st.st_size);
    // Growing keeps the existing bytes and adds zeros after them, so the stored items remain
    // readable. A read-only open maps the smaller file as it is.
    if (writable && static_cast<uint64_t>(st.st_size) < descriptor.RequiredSize()) {
        Log::LogUtf8(
            descriptor.Logger().get(), Log::kLevelInfo,
            (boost::format("Size of existing shared memory %1% (%2% bytes) is less than required size (%3% "
                           "bytes). Increasing the size to %4% bytes.") %
             descriptor.MessageName() % st.st_size % descriptor.RequiredSize() % descriptor.RequiredSize())
                .str());
        if (::ftruncate(fd.Get(), descriptor.RequiredSize()) != 0) {
            code = errno;
            LogOpenFailure(descriptor, code, std::strerror(code));
            return OpenResult::kFailed;
        }
        // Keeps the size checks below in step with the grown file.
        st.st_size = descriptor.RequiredSize();
    }
    // Boost takes a mapping size of 0 as "up to the end of the file", so an empty file must not
    // reach Map.
    if (st.st_size == 0)
        return OpenResult::kOpened;  // an empty region holds no items; nothing to map
    // Whatever made the file larger, the registry is its first RequiredSize() bytes: mapping
    // all of it would let a planted file grow every reader's memory and time without limit.
    size_t mapSize = static_cast<size_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_size) > descriptor.RequiredSize()) {
        mapSize = descriptor.RequiredSize();
        descriptor.ReportError((boost::format("Shared memory %1% (%2% bytes) is larger than its regular size "
                                              "(%3% bytes). Only its first %3% bytes are used.") %
                                descriptor.MessageName() % st.st_size % descriptor.RequiredSize())
                                   .str());
    }
    try {
        Map(fd.Get(), writable, mapSize, file, region);
    } catch (const bip::interprocess_exception& e) {
        LogOpenFailure(descriptor, e.get_native_error(), e.what());
        return OpenResult::kFailed;
    }
    return OpenResult::kOpened;
}

int ReadItems(const SharedMemoryDescriptor& descriptor, const bip::mapped_region& region,
              std::vector<SharedMemoryItem>& items, bool& complete) {
    items.clear();
    complete = true;
    const auto* base = static_cast<const unsigned char*>(region.get_address());
    // A region that was never mapped has a null address and counts as size 0, which ends as an
    // empty, complete list.
    const size_t size = base ? region.get_size() : 0;
    if (size < kItemsOffset)
        return 0;
    // Read as signed, so a stored value of 0x80000000 or more is negative and gives an empty list.
    const int32_t count = static_cast<int32_t>(LoadU32(base + kCountOffset));
    if (count <= 0)
        return 0;
    // Every item takes at least its 4-byte length, so no more than this many can be in the
    // mapping whatever the count says; the loop below stops at the first one that does not fit.
    const size_t mostItems = (size - kItemsOffset) / sizeof(uint32_t);
    // Without the cap a damaged count could ask for a huge allocation: a 40-byte region has room
    // for at most (40 - 8) / 4 = 8 items.
    items.reserve(std::min(static_cast<size_t>(count), mostItems));
    size_t offset = kItemsOffset;
    for (int32_t i = 0; i < count; ++i) {
        // `offset` never exceeds `size`, and both checks subtract what is already known to fit, so
        // neither can wrap. With size 20 and an item at 8, 12 bytes remain, 8 after the length
        // word: length 8 fits, 9 does not.
        bool fits = size - offset >= sizeof(uint32_t);
        uint32_t length = 0;
        if (fits) {
            length = LoadU32(base + offset);
            fits = size - offset - sizeof(uint32_t) >= length;
        }
        if (!fits) {
            complete = false;
            descriptor.ReportError(
                (boost::format(
                     "Failed to read shared memory %1%. Item %2% of %3% at offset %4% does not fit in "
                     "the shared memory size (%5% bytes). %6% items read.") %
                 descriptor.MessageName() % (i + 1) % count % offset % size % items.size())
                    .str());
            // The next item's position depends on this length, so nothing after it can be located.
            break;
        }
        if (length == 0)
            items.emplace_back();
        else
            items.emplace_back(base + offset + sizeof(uint32_t), length, 0);
        offset += sizeof(uint32_t) + length;
    }
    return static_cast<int>(items.size());
}

int WriteItems(const SharedMemoryDescriptor& descriptor, bip::mapped_region& region, uint32_t minLength,
               const std::vector<SharedMemoryItem>& items) {
    auto* base = static_cast<unsigned char*>(region.get_address());
    if (!base) {
        descriptor.ReportError(
            (boost::format("Failed to write to shared memory %1%. Mapped region address is null.") %
             descriptor.MessageName())
                .str());
        return 0;
    }
    const size_t size = region.get_size();
    const auto tooSmall = [&](size_t needed) {
        descriptor.ReportError((boost::format("Failed to write to shared memory %1%. Data size (%2% bytes) "
                                              "exceeds shared memory size (%3% bytes).") %
                                descriptor.MessageName() % needed % size)
                                   .str());
        return 0;
    };
    // Even a region too small for the count gets its format word if that fits; the return value is
    // 0 either way.
    if (size < kCountOffset)
        return tooSmall(kCountOffset);
    StoreU32(base + kFormatOffset, kFormatVersion);
    if (size < kItemsOffset)
        return tooSmall(kItemsOffset);

    size_t offset = kItemsOffset;
    uint64_t dataSize = kItemsOffset;
    int written = 0;
    bool full = false;
    for (const auto& item : items) {
        // With `minLength` 16, items of 10 and 20 bytes take 4 + 16 and 4 + 20 bytes, 52 in all
        // with the header. In a 40-byte region the first ends at 28, the second does not fit, and
        // 1 is returned.
        const uint32_t length = std::max(item.Length(), minLength);
        // Summed for skipped items too, so the log can tell the size that the whole list needs.
        dataSize += sizeof(uint32_t) + length;
        if (full)
            continue;
        if (size - offset < sizeof(uint32_t) || size - offset - sizeof(uint32_t) < length) {
            // Later items are skipped even if they are short enough, so what is stored is an
            // unbroken run from the start of the list.
            full = true;
            continue;
        }
        unsigned char* bytes = base + offset + sizeof(uint32_t);
        StoreU32(base + offset, length);
        // An empty item may have a null data pointer, which memcpy must not be given.
        if (item.Length() > 0)
            std::memcpy(bytes, item.Data(), item.Length());
        std::memset(bytes + item.Length(), 0, length - item.Length());
        offset += sizeof(uint32_t) + length;
        ++written;
    }
    // Stored after the loop because only then is the number that fitted known. Bytes past the last
    // item keep their old content, and this count keeps readers from taking them as items.
    StoreU32(base + kCountOffset, static_cast<uint32_t>(written));
    if (written != static_cast<int>(items.size())) {
        descriptor.ReportError(
            (boost::format(
                 "Failed to write to shared memory %1%. Data size (%2% bytes) exceeds shared memory "
                 "size (%3% bytes). Only %4% of %5% items written to shared memory.") %
             descriptor.MessageName() % dataSize % size % written % items.size())
                .str());
    }
    return written;
}

}  // namespace SharedMemoryRegion
}  // namespace StdUtil
}  // namespace Quorvane
