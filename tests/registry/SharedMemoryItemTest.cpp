// Items share their bytes between copies and free them with the last copy.
#include "ipc/registry/SharedMemoryItem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

using Quorvane::StdUtil::SharedMemoryItem;

TEST(SharedMemoryItemTest, CopiesShareBytesUntilTheLastOneGoes) {
    const unsigned char source[3] = {1, 2, 3};
    SharedMemoryItem item(source, 3, 8);
    ASSERT_EQ(item.Length(), 8u);
    EXPECT_EQ(std::memcmp(item.Data(), "\x01\x02\x03\0\0\0\0\0", 8), 0);
    EXPECT_EQ(item.UseCount(), 1u);
    {
        std::vector<SharedMemoryItem> copies(3, item);
        EXPECT_EQ(item.UseCount(), 4u);
        copies[0].Data()[0] = 42;
        EXPECT_EQ(item.Data()[0], 42);
        SharedMemoryItem moved(std::move(copies[1]));
        EXPECT_EQ(copies[1].UseCount(), 0u);
        EXPECT_EQ(copies[1].Data(), nullptr);
        EXPECT_EQ(item.UseCount(), 4u);
        copies[2] = copies[2];  // self-assignment keeps the count
        EXPECT_EQ(item.UseCount(), 4u);
        copies[2] = SharedMemoryItem(4);
        EXPECT_EQ(item.UseCount(), 3u);
    }
    EXPECT_EQ(item.UseCount(), 1u);
    SharedMemoryItem longer(source, 3, 2);  // longer than the minimum: kept whole
    EXPECT_EQ(longer.Length(), 3u);
}
