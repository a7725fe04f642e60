// The operations behind SharedMemoryReader and SharedMemoryWriter that do not depend on the
// record type: opening (creating, growing) and mapping the region file of a descriptor in the
// shared directory, and reading and writing its list of length-prefixed items, every length
// checked against the mapping. Failures are logged through the descriptor's logger.
// REQUIRES for all of them: the caller holds the descriptor's inter-process lock.
#pragma once

#include "ipc/registry/SharedMemoryDescriptor.h"
#include "ipc/registry/SharedMemoryItem.h"

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {
namespace StdUtil {
namespace SharedMemoryRegion {

// Offsets in the region.
constexpr uint32_t kFormatOffset = 0;
constexpr uint32_t kCountOffset = 4;
constexpr uint32_t kItemsOffset = 8;
constexpr uint32_t kFormatVersion = 1;

// What an Open() learnt about the region file, whatever its outcome.
struct RegionFile {
    std::string path;       // empty when the shared directory was unusable
    uint64_t fileSize = 0;  // size of the file as found (before growing), 0 when none
};

enum class OpenResult {
    kOpened,
    kNotFound,  // read-only open of a region that does not exist: nothing logged
    kFailed,    // logged
};

// Read-only: maps the existing region as it is (an empty file gives an empty `region`).
// Read-write: creates the region with the required size (zero-filled) if it does not exist,
// grows a smaller one to that size, and maps it.
// Either way at most the required size is mapped: the bytes of a larger file past it are
// neither read nor written (logged at Error).
OpenResult Open(const SharedMemoryDescriptor& descriptor, bool writable,
                boost::interprocess::file_mapping& file, boost::interprocess::mapped_region& region,
                RegionFile& found);

// Replaces `items` with the region's items, each with its own length and bytes (an empty item
// allocates nothing). A count or length that points past the mapping ends the list there
// (logged at Error) and clears `complete`.
int ReadItems(const SharedMemoryDescriptor& descriptor, const boost::interprocess::mapped_region& region,
              std::vector<SharedMemoryItem>& items, bool& complete);

// Writes format 1, the count and the items that fit, each padded with zeros to at least
// `minLength` bytes; returns how many were written.
int WriteItems(const SharedMemoryDescriptor& descriptor, boost::interprocess::mapped_region& region,
               uint32_t minLength, const std::vector<SharedMemoryItem>& items);

}  // namespace SharedMemoryRegion
}  // namespace StdUtil
}  // namespace Quorvane
