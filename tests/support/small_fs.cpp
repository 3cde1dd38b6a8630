/*
 * Mounts a size-limited tmpfs over a temporary folder and brings it into the states a test needs:
 * full, nearly full or read-only. A failed mount leaves the object usable but unmounted, with the
 * reason kept as text, and the later unmount and remount are then skipped.
 */
#include "support/small_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarn::test {

namespace {
std::string tmpfs_options(size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }
}  // namespace

SmallFileSystem::SmallFileSystem(size_t bytes) : size(bytes) {
    const std::string options = tmpfs_options(size);
    if (::mount("tmpfs", root.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    is_mounted = true;
}

SmallFileSystem::~SmallFileSystem() {
    if (is_mounted) ::umount2(root.path().c_str(), MNT_DETACH);
}

// Appends, so a second call with the same name grows the file, while the result counts only the
// bytes this call wrote.
size_t SmallFileSystem::fill(const std::string& name, size_t leave) const {
    const std::string file = (root.path() / name).string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::vector<char> block(4096, 0);
    size_t written = 0;
    // Bounded by the file system's size: every turn either writes or ends.
    for (size_t turns = 0; turns <= size / block.size() + 1; ++turns) {
        struct statvfs info {};
        // Stops before a block that would cut into the reserve. With leave 10000 the limit is
        // 14096: at 16384 free bytes one more block is written, and at 12288 the loop ends.
        if (leave > 0 && ::statvfs(root.path().c_str(), &info) == 0 &&
            static_cast<size_t>(info.f_bavail) * info.f_frsize < leave + block.size()) {
            break;
        }
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    return written;
}

bool SmallFileSystem::set_read_only(bool read_only) {
    if (!is_mounted) return false;
    const std::string options = tmpfs_options(size);
    // A remount replaces the mount's flags, so nosuid and nodev are given again to keep them.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    return ::mount("tmpfs", root.path().c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace tarn::test
