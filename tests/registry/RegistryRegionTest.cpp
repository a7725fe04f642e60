// The registry region as products see it: exact bytes, log lines and the update rules.
#include "RegistryTestSupport.h"

#include "ipc/registry/IpcServerInfoSharedMemory.h"
#include "ipc/registry/ProcessCheck.h"
#include "ipc/registry/SharedMemoryReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <unistd.h>

using namespace RegistryTest;
using Quorvane::Log::kLevelError;
using Quorvane::Log::kLevelInfo;
using Quorvane::Log::kLevelTrace;

namespace {

// Tests look at the registry from two sides: through its own calls and log lines, and through the
// region file parsed by the plain helpers of RegistryTestSupport. A mistake shared by the
// registry's writer and reader would therefore still show. The framework builds a new fixture for
// each test, so no test depends on another's records.
class RegistryRegionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is switched before the registry is built, so the registry cannot pick up an
        // earlier test's region, whether it resolves its path at construction or at first use. A
        // fresh folder also means that no region exists yet, which the tests of first creation and
        // of the "does not exist" dump rely on.
        UseFreshCommonFolder("registry");
        logger = std::make_shared<RecordingLogger>();
        registry = std::make_unique<IpcServerInfoSharedMemory>(kRegistryName, logger);
    }

    // The region's records, read back from the file.
    std::vector<Info> Records() {
        // Format and count are dropped here, and ParseRegion stops at the first item that does not
        // fit. A test that cares about the header or about item lengths has to call ParseRegion
        // itself, because RecordFrom pads or cuts each item to the size of Info.
        uint32_t format = 0;
        int32_t count = 0;
        std::vector<std::vector<unsigned char>> items;
        ParseRegion(ReadRegionFile(), format, count, items);
        std::vector<Info> records;
        for (const auto& item : items)
            records.push_back(RecordFrom(item));
        return records;
    }

    // A live process that is not this one: records of it must survive every update.
    static uint64_t OtherLivePid() { return static_cast<uint64_t>(::getppid()); }
    static uint64_t Self() { return static_cast<uint64_t>(::getpid()); }

    // Declared before the registry, so it is destroyed after it and outlives anything the registry
    // logs while going away.
    std::shared_ptr<RecordingLogger> logger;
    std::unique_ptr<IpcServerInfoSharedMemory> registry;
};

TEST_F(RegistryRegionTest, FirstWriterCreatesRegionWithOneRecord) {
    ASSERT_TRUE(registry->WriteServerInfo("RequestServer", "HostApp", 4242, int64_t{1600000000}));

    // The file is parsed by hand here rather than through Records(), because the header, the
    // item's length and the unused rest are part of what is checked.
    const auto bytes = ReadRegionFile();
    ASSERT_EQ(bytes.size(), 131072u);
    uint32_t format = 0;
    int32_t count = 0;
    std::vector<std::vector<unsigned char>> items;
    ParseRegion(bytes, format, count, items);
    EXPECT_EQ(format, 1u);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].size(), 544u);

    const Info info = RecordFrom(items[0]);
    EXPECT_EQ(info.size, 544u);
    EXPECT_EQ(FieldText(info.serverName, 128), "RequestServer");
    EXPECT_EQ(info.port, 4242);
    EXPECT_EQ(info.pid, Self());
    EXPECT_EQ(FieldText(info.processName, 128), "HostApp");
    EXPECT_EQ(FieldText(info.executable, 260), Quorvane::Ipc::CurrentExecutablePath());
    // The stored executable must be an absolute path. The comparison above would also pass if both
    // sides were the same relative name.
    EXPECT_EQ(info.executable[0], '/');
    EXPECT_EQ(info.lastRequestTime, 1600000000);
    // Everything after the texts' NULs, the padding and the rest of the region is zero.
    const Info expected = MakeRecord("RequestServer", "HostApp", 4242, Self(),
                                     Quorvane::Ipc::CurrentExecutablePath(), 1600000000);
    EXPECT_EQ(items[0], RecordBytes(expected));
    // The first free byte is at 556: 8 bytes of header, 4 of item length and 544 of record. ASSERT
    // ends the test at the first non-zero byte, where EXPECT could report up to 130516 failures.
    for (size_t i = 8 + 4 + 544; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << "at offset " << i;

    EXPECT_TRUE(
        logger->Contains(kLevelInfo,
                         "Server info written to shared memory QvSSOIpcServers-v2. Process name: HostApp, "
                         "Server name: RequestServer, Port: 4242, Last request time: 2020-09-13T12:26:40Z "
                         "(1600000000)"))
        << logger->All();
    const auto dumps = logger->Texts(kLevelTrace);
    // One write gives exactly two trace messages, the state before and the state after, so the
    // position in the list tells which dump is which.
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0],
              "Dump of Ipc server info shared memory QvSSOIpcServers-v2 (context: before writing):\n"
              "Shared memory does not exist");
    EXPECT_NE(dumps[1].find("(context: after writing):\nShared memory size: 131072 bytes\nShared memory item "
                            "count: 1\n\nShared memory item 1:\n    Process name: HostApp (pid " +
                            std::to_string(Self()) + ")\n    Server name: RequestServer\n    Port: 4242\n"),
              std::string::npos)
        << dumps[1];
    EXPECT_NE(
        dumps[1].find("    Process state: Running\n    Last request time: 2020-09-13T12:26:40Z (1600000000)"),
        std::string::npos);
}

TEST_F(RegistryRegionTest, SmallerRegionIsGrownByTheFirstWriter) {
    RawRegion raw;
    raw.fileSize = 65536;
    // The record carries the pid of a live process, so the update has no reason to remove it. If
    // it were missing afterwards, the growth of the file would have lost it.
    raw.items.push_back(RecordBytes(MakeRecord("Other", "OtherHost", 1, OtherLivePid(), "/bin/other", 0)));
    WriteRegionFile(raw);

    ASSERT_TRUE(registry->WriteServerInfo("Srv", "Host", 7, int64_t{1}));
    EXPECT_TRUE(
        logger->Contains(kLevelInfo,
                         "Size of existing shared memory QvSSOIpcServers-v2 (65536 bytes) is less than "
                         "required size (131072 bytes). Increasing the size to 131072 bytes."))
        << logger->All();
    EXPECT_EQ(ReadRegionFile().size(), 131072u);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    // The old record stays first and the new one is appended, so growing keeps both content and
    // order.
    EXPECT_EQ(FieldText(records[0].serverName, 128), "Other");
    EXPECT_EQ(FieldText(records[1].serverName, 128), "Srv");
}

// Port and time are optional in an update, and boost::none means "leave the stored value alone".
// The steps build on one region: the record starts with port 1234 and time 100, goes to time 200,
// then to port 999, and each step checks that the value not given has stayed.
TEST_F(RegistryRegionTest, RefreshUpdatesOnlyWhatIsGivenAndMatchesNamesWithoutCase) {
    ASSERT_TRUE(registry->WriteServerInfo("EventServer", "HostApp", 1234, int64_t{100}));
    logger->Clear();
    // The log line shows the names as the caller spelled them and leaves out the port that was not
    // given. The record itself keeps the spelling of its first writer, as the check for
    // "EventServer" below shows.
    ASSERT_TRUE(registry->WriteServerInfo("EVENTSERVER", "hostapp", boost::none, int64_t{200}));
    EXPECT_TRUE(
        logger->Contains(kLevelInfo,
                         "Server info written to shared memory QvSSOIpcServers-v2. Process name: hostapp, "
                         "Server name: EVENTSERVER, Last request time: 1970-01-01T00:03:20Z (200)"))
        << logger->All();

    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].port, 1234);
    EXPECT_EQ(records[0].lastRequestTime, 200);
    EXPECT_EQ(FieldText(records[0].serverName, 128), "EventServer");

    // A new port without a time keeps the time.
    ASSERT_TRUE(registry->WriteServerInfo("eventserver", "HOSTAPP", 999, boost::none));
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].port, 999);
    EXPECT_EQ(records[0].lastRequestTime, 200);

    // A refresh that finds no record of its server adds one with port 0.
    logger->Clear();
    ASSERT_TRUE(registry->WriteServerInfo("Other", "HostApp", boost::none, boost::none));
    EXPECT_TRUE(
        logger->Contains(kLevelInfo,
                         "Server info written to shared memory QvSSOIpcServers-v2. Process name: HostApp, "
                         "Server name: Other"));
    records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].port, 0);
    EXPECT_EQ(records[1].lastRequestTime, 0);

    // The server's own time refresh changes only the time of its record, and gives a record that
    // has gone meanwhile (removed by another process, or the region re-created) its real port.
    ASSERT_TRUE(registry->RefreshLastRequestTime("EventServer", "HostApp", 4321, 300));
    records = Records();
    ASSERT_EQ(records.size(), 2u);
    // The call passed port 4321, but the existing record keeps 999: for a record that is found,
    // the port argument is ignored.
    EXPECT_EQ(records[0].port, 999);
    EXPECT_EQ(records[0].lastRequestTime, 300);
    ASSERT_TRUE(registry->DeleteServerInfo("EventServer", "HostApp"));
    ASSERT_TRUE(registry->RefreshLastRequestTime("EventServer", "HostApp", 4321, 400));
    records = Records();
    // After the delete only "Other" is left, at index 0. The refresh therefore appends EventServer
    // at index 1, and only now is port 4321 used, since there is no stored port to keep.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(FieldText(records[1].serverName, 128), "EventServer");
    EXPECT_EQ(records[1].port, 4321);
    EXPECT_EQ(records[1].lastRequestTime, 400);
}

TEST_F(RegistryRegionTest, RecordOfAnotherProcessIsNeverTouched) {
    // Server and process names equal those used by the write below, so the pid is what keeps the
    // two records apart. Matching by names alone would overwrite port 5000 with 6000.
    const Info foreign =
        MakeRecord("RequestServer", "HostApp", 5000, OtherLivePid(), "/opt/host/HostApp", 77);
    RawRegion raw;
    raw.items.push_back(RecordBytes(foreign));
    WriteRegionFile(raw);

    ASSERT_TRUE(registry->WriteServerInfo("RequestServer", "HostApp", 6000, int64_t{88}));
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    // Comparing all bytes catches a change in any field, including time and executable, which a
    // check of single fields might miss.
    EXPECT_EQ(RecordBytes(records[0]), RecordBytes(foreign));
    EXPECT_EQ(records[1].pid, Self());
    EXPECT_EQ(records[1].port, 6000);

    // The names fit both records, yet only the one with this process's pid may go. The port in the
    // log line, 6000 and not 5000, shows which one was removed.
    ASSERT_TRUE(registry->DeleteServerInfo("RequestServer", "HostApp"));
    EXPECT_TRUE(
        logger->Contains(kLevelInfo,
                         "Server info deleted in shared memory QvSSOIpcServers-v2. Process name: HostApp, "
                         "Server name: RequestServer Port: 6000"))
        << logger->All();
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(RecordBytes(records[0]), RecordBytes(foreign));

    // Nothing of ours left: deleting again succeeds and changes nothing.
    ASSERT_TRUE(registry->DeleteServerInfo("RequestServer", "HostApp"));
    EXPECT_EQ(Records().size(), 1u);
}

// Dead records are removed as a side effect of an update that stores something. The test walks
// through the three cases: a delete with nothing to remove, a write, and a delete that removes a
// record.
TEST_F(RegistryRegionTest, RecordsOfDeadProcessesAreRemovedByTheNextUpdate) {
    // A child registers a server and exits without deleting its record.
    const pid_t child = ForkChild([] {
        // The child inherits the environment and so works in the same folder. It passes no logger,
        // which keeps its messages out of the checks. Its write is reported through the exit code,
        // as gtest failures in a child would not reach the parent.
        IpcServerInfoSharedMemory childRegistry(kRegistryName, nullptr);
        return childRegistry.WriteServerInfo("ChildServer", "ChildHost", 5555, int64_t{1}) ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    // Waiting also reaps the child. Until then its pid would still belong to a zombie process, and
    // the record would not clearly be that of a dead one.
    ASSERT_EQ(WaitChild(child), 0);
    ASSERT_EQ(Records().size(), 1u);

    // A delete that finds nothing of its own stores nothing, so the dead record stays.
    ASSERT_TRUE(registry->DeleteServerInfo("Mine", "HostApp"));
    ASSERT_EQ(Records().size(), 1u);
    // The dead record is still described in the trace dump although the delete left it in place,
    // so a reader of the log can see it.
    EXPECT_TRUE(logger->Contains(kLevelTrace, "    Process state: Dead"));

    logger->Clear();
    ASSERT_TRUE(registry->WriteServerInfo("Mine", "HostApp", 1, int64_t{2}));
    EXPECT_TRUE(
        logger->Contains(kLevelInfo, "Deleting server info of dead process " + std::to_string(child) +
                                         " in server info shared memory QvSSOIpcServers-v2: Process name: "
                                         "ChildHost, Server name: ChildServer, Server executable: " +
                                         Quorvane::Ipc::CurrentExecutablePath() + ", Port: 5555"))
        << logger->All();
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(FieldText(records[0].serverName, 128), "Mine");

    // A delete that removes its own record also stores the removal of dead ones.
    const pid_t second = ForkChild([] {
        IpcServerInfoSharedMemory childRegistry(kRegistryName, nullptr);
        return childRegistry.WriteServerInfo("ChildServer", "ChildHost", 5556, int64_t{1}) ? 0 : 1;
    });
    ASSERT_GT(second, 0);
    ASSERT_EQ(WaitChild(second), 0);
    // The child's own update kept "Mine", because this process is alive. The delete that follows
    // has to remove both records, one as its own and one as dead, to leave the region empty.
    ASSERT_EQ(Records().size(), 2u);
    ASSERT_TRUE(registry->DeleteServerInfo("Mine", "HostApp"));
    EXPECT_TRUE(Records().empty());
}

// Each record takes 548 bytes with its length, so 239 of them end at 8 + 239 * 548 = 130980. The
// 92 bytes left cannot hold another one: 240 records would need 131528, the size named in the
// error. All records belong to a live process, so no cleanup can make room.
TEST_F(RegistryRegionTest, FullRegionReportsThePartialWrite) {
    RawRegion raw;
    for (int i = 0; i < 239; ++i)
        raw.items.push_back(RecordBytes(MakeRecord("Server" + std::to_string(i), "OtherHost", 1000 + i,
                                                   OtherLivePid(), "/bin/other", 0)));
    WriteRegionFile(raw);

    EXPECT_FALSE(registry->WriteServerInfo("OneTooMany", "HostApp", 1, int64_t{1}));
    EXPECT_TRUE(
        logger->Contains(kLevelError,
                         "Failed to write to shared memory QvSSOIpcServers-v2. Data size (131528 bytes) "
                         "exceeds shared memory size (131072 bytes). Only 239 of 240 items written to shared "
                         "memory."))
        << logger->All();
    EXPECT_TRUE(
        logger->Contains(kLevelError,
                         "Failed to write server info to shared memory QvSSOIpcServers-v2. Process name: "
                         "HostApp, Server name: OneTooMany, Port: 1, Last request time: "));
    // The new record comes last in the write order, so it is the one left out. The 239 earlier
    // ones survive the failed call, and the region stays readable.
    const auto records = Records();
    ASSERT_EQ(records.size(), 239u);
    EXPECT_EQ(FieldText(records[238].serverName, 128), "Server238");
}

// Other programs may store shorter or longer records than this one knows. An update rewrites the
// whole list, so it must carry such items through: a short one is filled with zeros to 544 bytes,
// a long one keeps its extra bytes and its own length.
TEST_F(RegistryRegionTest, ForeignItemsOfOtherLengthsAreKept) {
    const auto full = RecordBytes(MakeRecord("Short", "OtherHost", 3, OtherLivePid(), "/bin/other", 9));
    std::vector<unsigned char> shortItem(full.begin(), full.begin() + 300);
    std::vector<unsigned char> longItem =
        RecordBytes(MakeRecord("Long", "OtherHost", 4, OtherLivePid(), "/x", 0));
    // 56 extra bytes make the item 600 bytes long. Their values run from 0xA0 to 0xAF and repeat,
    // so lost, zeroed or shifted bytes would all break the comparison.
    for (int i = 0; i < 56; ++i)
        longItem.push_back(static_cast<unsigned char>(0xA0 + i % 16));
    RawRegion raw;
    raw.items = {shortItem, longItem};
    WriteRegionFile(raw);

    ASSERT_TRUE(registry->WriteServerInfo("Mine", "HostApp", 1, int64_t{1}));
    uint32_t format = 0;
    int32_t count = 0;
    std::vector<std::vector<unsigned char>> items;
    ParseRegion(ReadRegionFile(), format, count, items);
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(items[0].size(), 544u);
    EXPECT_TRUE(std::equal(shortItem.begin(), shortItem.end(), items[0].begin()));
    for (size_t i = 300; i < 544; ++i)
        ASSERT_EQ(items[0][i], 0) << "at " << i;
    EXPECT_EQ(items[1], longItem);
    EXPECT_EQ(FieldText(RecordFrom(items[2]).serverName, 128), "Mine");
}

// One way to damage a region that holds a single valid record. The header's count, the file's size
// and one 32-bit field can each be set against what was really laid out.
struct CorruptCase {
    const char* name;
    // Written to the header as it stands, whatever the number of items laid out.
    int32_t count;
    size_t fileSize;
    // Offset and value of a 32-bit field to overwrite after the valid record was laid out.
    size_t patchOffset;
    uint32_t patchValue;
    // Items in front of the first damaged one still count, so this is 1 where the damage lies
    // behind the valid record and 0 where it hits that record or the header.
    size_t expectedServers;
    bool expectError;
};

TEST_F(RegistryRegionTest, CorruptedRegionIsReadWithinItsBounds) {
    // Offset 556, where the length of a second item would stand. Offset 8 in the table is the
    // length of the first.
    constexpr size_t kSecondItem = 8 + 4 + 544;
    // The third case is the tightest: data of the first item starts at 12, so at most 131060 bytes
    // fit and 131061 is one too many. In the fourth, the file ends at 558, two bytes into the
    // second length. A negative count or a missing header means no items, which is not reported as
    // an error.
    const CorruptCase cases[] = {
        {"huge count, second length past the end", 0x7fffffff, 131072, kSecondItem, 0xFFFFFFF0u, 1, true},
        {"first length past the end", 1, 131072, 8, 200000, 0, true},
        {"first length one byte past the end", 1, 131072, 8, 131072 - 8 - 4 + 1, 0, true},
        {"length field cut by the end of the region", 2, kSecondItem + 2, 0, 0, 1, true},
        {"negative count", -5, 131072, 0, 0, 0, false},
        {"file shorter than the header", 1, 5, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger->Clear();
        RawRegion raw;
        raw.count = c.count;
        raw.fileSize = c.fileSize;
        raw.items.push_back(
            RecordBytes(MakeRecord("Valid", "OtherHost", 1, OtherLivePid(), "/bin/other", 0)));
        WriteRegionFile(raw);
        // Zero stands for "no patch", so the format field at offset 0 cannot be damaged through
        // this table.
        if (c.patchOffset != 0) {
            std::FILE* f = std::fopen(RegionPath().c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, static_cast<long>(c.patchOffset), SEEK_SET);
            std::fwrite(&c.patchValue, 4, 1, f);
            std::fclose(f);
        }
        std::vector<Info> servers;
        IpcServerInfoSharedMemory::ReadReport report;
        // Reading a damaged region still succeeds. What was lost is told only by the report and
        // the log, so a caller that needs the complete list has to look at cutShort.
        ASSERT_TRUE(registry->ReadServers(servers, report));
        EXPECT_EQ(servers.size(), c.expectedServers);
        EXPECT_EQ(logger->Contains(kLevelError, "Failed to read shared memory QvSSOIpcServers-v2. Item "),
                  c.expectError)
            << logger->All();
        EXPECT_EQ(report.cutShort, c.expectError);
        EXPECT_EQ(report.error.rfind("Failed to read shared memory QvSSOIpcServers-v2. Item ", 0) == 0,
                  c.expectError)
            << report.error;
        EXPECT_EQ(report.path, RegionPath());

        // The next update keeps what could be read and repairs the region.
        ASSERT_TRUE(registry->WriteServerInfo("Mine", "HostApp", 2, int64_t{2}));
        // The vector still holds the result of the first read. The exact size expected below shows
        // that ReadServers replaces its content instead of appending to it.
        ASSERT_TRUE(registry->ReadServers(servers));
        ASSERT_EQ(servers.size(), c.expectedServers + 1);
        EXPECT_EQ(FieldText(servers.back().serverName, 128), "Mine");
        ASSERT_TRUE(registry->DeleteServerInfo("Mine", "HostApp"));
    }
}

// Regions of junk as another program might leave them: as many items as fit (empty ones take
// four bytes), or a file far larger than a region. A read costs no more than the region's bytes
// (an empty item allocates nothing, a short one only its own length), reads no further than the
// region's size, and the next update removes the junk with one line, keeping the live records
// in their order.
TEST_F(RegistryRegionTest, JunkIsReadWithinTheRegionAndClearedWithOneLine) {
    struct Case {
        const char* name;
        uint32_t junkLength;
        size_t fileSize;
    };
    const Case cases[] = {
        {"region full of empty items", 0, IpcServerInfoSharedMemory::kRegistrySize},
        {"region full of one-byte items", 1, IpcServerInfoSharedMemory::kRegistrySize},
        {"4 MiB file of empty items", 0, size_t{4} << 20},
    };
    // Live records scattered among the junk show that the cleanup picks items one by one and does
    // not just drop a run of them.
    constexpr int kLive = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger->Clear();
        RawRegion raw;
        raw.fileSize = c.fileSize;
        // Ten live records take 5480 of the 131064 bytes after the header, which leaves 125584 for
        // junk: 31396 empty items of 4 bytes, or 25116 one-byte items of 5.
        const size_t junk =
            (IpcServerInfoSharedMemory::kRegistrySize - 8 - kLive * (4 + 544)) / (4 + c.junkLength);
        int live = 0;
        for (size_t i = 0; i < junk; ++i) {
            // A live record goes in front of every 3139th empty item. As 31396 is not a multiple
            // of 10, index 31390 would start an eleventh, which the test on live prevents.
            if (i % (junk / kLive) == 0 && live < kLive)
                raw.items.push_back(RecordBytes(MakeRecord("Live" + std::to_string(live++), "Other", 1,
                                                           OtherLivePid(), "/bin/other", 0)));
            raw.items.emplace_back(c.junkLength, 0);
        }
        ASSERT_EQ(live, kLive);
        const bool oversize = c.fileSize > IpcServerInfoSharedMemory::kRegistrySize;
        // A larger file's count claims the items past the region's size as well.
        if (oversize)
            raw.count = static_cast<int32_t>((c.fileSize - 8) / 4);
        WriteRegionFile(raw);
        // The last four bytes of the large file get a mark, far behind the region's regular size.
        // It is looked for again after the update.
        if (oversize) {
            std::FILE* f = std::fopen(RegionPath().c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, -4, SEEK_END);
            std::fwrite("tail", 1, 4, f);
            std::fclose(f);
        }

        {
            // The reader is tried directly first, because ReadServers hides empty items and the
            // item count can be checked only here. The scope closes this mapping before the
            // registry opens its own.
            Quorvane::StdUtil::SharedMemoryDescriptor descriptor(
                kRegistryName, IpcServerInfoSharedMemory::kRegistrySize, nullptr);
            Quorvane::StdUtil::SharedMemoryReader<Info> reader(&descriptor);
            IpcServerInfoSharedMemory::Items items;
            // For the large file the header claims 1048574 items, but the result is still the
            // number that fits into the first 131072 bytes.
            ASSERT_EQ(reader.Read(items), static_cast<int>(junk) + kLive);
            size_t junkSeen = 0;
            for (const auto& item : items) {
                if (item.Length() == 544)
                    continue;
                ++junkSeen;
                ASSERT_EQ(item.Length(), c.junkLength);
                ASSERT_EQ(item.UseCount(), c.junkLength == 0 ? 0u : 1u);  // no bytes for an empty item
            }
            EXPECT_EQ(junkSeen, junk);
        }

        std::vector<Info> servers;
        IpcServerInfoSharedMemory::ReadReport report;
        ASSERT_TRUE(registry->ReadServers(servers, report));
        EXPECT_EQ(report.cutShort, oversize);
        EXPECT_EQ(report.emptyItems, c.junkLength == 0 ? static_cast<int>(junk) : 0);
        // A one-byte item is returned as a server, with its missing fields zero, while an empty
        // one is only counted in emptyItems. Both kinds are gone after the next write.
        EXPECT_EQ(servers.size(), kLive + (c.junkLength == 0 ? 0 : junk));
        const std::string oversizeLine =
            "Shared memory QvSSOIpcServers-v2 (4194304 bytes) is larger than its regular "
            "size (131072 bytes). Only its first 131072 bytes are used.";
        EXPECT_EQ(report.error, oversize ? oversizeLine : std::string());

        logger->Clear();
        ASSERT_TRUE(registry->WriteServerInfo("Mine", "HostApp", 2, int64_t{2}));
        EXPECT_EQ(logger->Contains(kLevelError, oversizeLine), oversize) << logger->All();
        const std::string summary =
            "Deleting " + std::to_string(junk) +
            " items without a process id in server info shared memory QvSSOIpcServers-v2";
        // The summary and the lines about single dead processes all start with "Deleting ", so
        // exactly one such line means that junk is not logged item by item.
        size_t deletingLines = 0;
        for (const std::string& text : logger->Texts(kLevelInfo))
            deletingLines += text.rfind("Deleting ", 0) == 0;
        EXPECT_EQ(deletingLines, 1u) << logger->All().substr(0, 2000);
        EXPECT_TRUE(logger->Contains(kLevelInfo, summary)) << logger->All().substr(0, 2000);

        const std::vector<Info> records = Records();
        ASSERT_EQ(records.size(), static_cast<size_t>(kLive) + 1);
        for (int i = 0; i < kLive; ++i)
            EXPECT_EQ(FieldText(records[i].serverName, 128), "Live" + std::to_string(i));
        EXPECT_EQ(FieldText(records.back().serverName, 128), "Mine");
        // Nothing past the region's size is touched.
        const std::vector<unsigned char> bytes = ReadRegionFile();
        // The large file is not cut down to the regular size either; only the part that belongs to
        // the region is rewritten.
        ASSERT_EQ(bytes.size(), c.fileSize);
        EXPECT_EQ(std::string(bytes.end() - 4, bytes.end()) == "tail", oversize);
    }
}

TEST_F(RegistryRegionTest, LongTextsAreCutAtCharacterBoundaries) {
    // A field of 128 bytes holds 127 bytes of text and a NUL. Cutting at 127 would split the
    // two-byte character and leave invalid UTF-8, so the cut moves back to 126.
    const std::string server = std::string(126, 's') + "\xC3\xA9";  // 128 bytes, the last character 2 bytes
    const std::string process = std::string(200, 'p');
    ASSERT_TRUE(registry->WriteServerInfo(server, process, 1, int64_t{1}));
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(FieldText(records[0].serverName, 128), std::string(126, 's'));
    EXPECT_EQ(records[0].serverName[126], '\0');
    EXPECT_EQ(records[0].serverName[127], '\0');
    // Plain one-byte characters use the full room of 127 bytes.
    EXPECT_EQ(FieldText(records[0].processName, 128), std::string(127, 'p'));
    EXPECT_EQ(records[0].processName[127], '\0');
    EXPECT_EQ(records[0].pid, Self());  // the field after the cut text is intact

    // The cut names are what later updates of the same server match.
    ASSERT_TRUE(registry->DeleteServerInfo(std::string(126, 's'), std::string(127, 'p')));
    EXPECT_TRUE(Records().empty());
}

TEST_F(RegistryRegionTest, DumpLinesDescribeEveryRecord) {
    EXPECT_EQ(registry->GetDumpLines(), std::vector<std::string>{"Shared memory does not exist"});

    ASSERT_TRUE(registry->WriteServerInfo("Srv", "HostApp", 1, int64_t{1}));
    ASSERT_TRUE(registry->DeleteServerInfo("Srv", "HostApp"));
    // A region that has been emptied is still there: the dump gives its size and a count of 0,
    // unlike the single line for a region that was not created yet.
    EXPECT_EQ(registry->GetDumpLines(),
              (std::vector<std::string>{"Shared memory size: 131072 bytes", "Shared memory item count: 0", "",
                                        "No items found in shared memory"}));

    // Empty items are no records: a run of them is one line.
    RawRegion raw;
    raw.items = {{}, RecordBytes(MakeRecord("Srv", "HostApp", 1, Self(), "/x", 0)), {}, {}, {}};
    WriteRegionFile(raw);
    const std::vector<std::string> lines = registry->GetDumpLines();
    // Three header lines (size, count, blank), one for the first empty item, seven for the record
    // with its title, and one for the run of items 3 to 5. Empty items keep their place in the
    // numbering, so the record is item 2.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[3], "Shared memory item 1: empty");
    EXPECT_EQ(lines[4], "Shared memory item 2:");
    EXPECT_EQ(lines[5], "    Process name: HostApp (pid " + std::to_string(Self()) + ")");
    EXPECT_EQ(lines[11], "Shared memory items 3 to 5: empty");

    // The record is only described, not stored. 86400 seconds are one day, hence the second of
    // January 1970; the lines have no indent here, which the dump adds.
    const Info info = MakeRecord("Srv", "HostApp", 31337, Self(), "/opt/host/HostApp", 86400);
    EXPECT_EQ(registry->DescribeServerInfo(info),
              (std::vector<std::string>{"Process name: HostApp (pid " + std::to_string(Self()) + ")",
                                        "Server name: Srv", "Port: 31337", "Executable: /opt/host/HostApp",
                                        "Process state: Running",
                                        "Last request time: 1970-01-02T00:00:00Z (86400)"}));
}

TEST_F(RegistryRegionTest, ReadServersSeesWhatWasWritten) {
    std::vector<Info> servers;
    ASSERT_TRUE(registry->ReadServers(servers));  // no region yet: no servers
    EXPECT_TRUE(servers.empty());

    ASSERT_TRUE(registry->WriteServerInfo("A", "HostApp", 10, int64_t{1}));
    ASSERT_TRUE(registry->WriteServerInfo("B", "HostApp", 20, int64_t{2}));
    ASSERT_TRUE(registry->ReadServers(servers));
    // Both records have the same pid and process name and differ only in the server name, so one
    // process can register several servers. They are read in the order of writing.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(FieldText(servers[0].serverName, 128), "A");
    EXPECT_EQ(servers[1].port, 20);
}

}  // namespace
