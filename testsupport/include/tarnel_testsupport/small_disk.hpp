// A real full disk for tests of what a failed save leaves behind: a small
// file system of its own (tmpfs) mounted on a folder of the test, filled to
// the last byte and freed again. Mounting needs the right to mount: root has
// it; an ordinary user has it in a user and mount namespace of its own, where
// run_current_test_where_it_can_mount() runs the test again.
#pragma once

#include <gtest/gtest.h>
#include "tarnel_testsupport/unprivileged.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarnel_testsupport {

class SmallDisk {
public:
    // Mounts `bytes` of tmpfs on `dir` (created when missing).
    explicit SmallDisk(const std::filesystem::path& dir, std::size_t bytes = 2u << 20) : dir_(dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    // Why it could not be mounted.
    const std::string& why() const { return why_; }

    // Takes every free byte: the next write that needs a new block fails
    // with "No space left on device".
    bool fill() {
        free();
        const std::filesystem::path filler = dir_ / ".filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        struct statvfs vs {};
        if (::fstatvfs(fd, &vs) == 0) {
            const off_t room = static_cast<off_t>(vs.f_bavail) * static_cast<off_t>(vs.f_frsize);
            if (room > 0) (void)::posix_fallocate(fd, 0, room);
        }
        // Whatever is left (less than a block) goes byte by byte.
        static const char zeros[4096] = {};
        while (::write(fd, zeros, sizeof zeros) > 0) {
        }
        while (::write(fd, zeros, 1) > 0) {
        }
        ::close(fd);
        return true;
    }
    // Gives the space back.
    void free() {
        std::error_code ec;
        std::filesystem::remove(dir_ / ".filler", ec);
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// For a test whose SmallDisk could not be mounted: runs the test again,
// alone, in a user and mount namespace of its own (unshare), where the user
// is root over its own files only and may mount; its outcome there is this
// test's. Skips, saying why, only where no such namespace can be made.
//   if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
inline void run_current_test_where_it_can_mount(const SmallDisk& disk) {
    constexpr const char* kInside = "TARNEL_OWN_MOUNT_NAMESPACE";
    if (std::getenv(kInside)) GTEST_SKIP() << "no file system can be mounted even in a namespace of its own: " << disk.why();
    std::string out;
    const int status = run_current_test_again(std::string("unshare --user --map-root-user --mount -- env ") + kInside + "=1", out);
    if (out.find("[ RUN      ]") == std::string::npos) {
        GTEST_SKIP() << "no file system can be mounted here (" << disk.why()
                     << ") and no namespace of its own can be made: " << out;
    }
    expect_passed_there(status, out);
}

}  // namespace tarnel_testsupport
