// A small tmpfs (256 KiB) mounted over a test's folder and unmounted when the object goes, to
// make writes fail with a full disk. Mounting needs root (CI runs as root): a test checks
// Mounted() and skips with Reason() otherwise. Used by one test thread at a time.
//     QvTest::SmallFileSystem disk(QvTest::MakeTempDir("full-disk"));
//     if (!disk.Mounted())
//         GTEST_SKIP() << disk.Reason();
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace QvTest {

class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& path) : path(path) {
        if (::geteuid() != 0) {
            reason = "mounting a small file system needs root";
            return;
        }
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
        if (!mounted)
            reason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted; }
    const std::string& Path() const { return path; }
    const std::string& Reason() const { return reason; }

    // Writes a filler file until the file system has no block left.
    void Fill() const {
        std::FILE* filler = std::fopen((path + "/filler").c_str(), "wb");
        if (!filler)
            return;
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, filler) == sizeof block && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

private:
    std::string path;
    bool mounted = false;
    std::string reason;
};

}  // namespace QvTest
