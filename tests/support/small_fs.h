// A small tmpfs mounted on a folder of the test's own, for what a full or read-only file
// system does to the service. Mounting needs root (CAP_SYS_ADMIN); mounted() says whether
// it worked, so that a test can skip where it cannot.
//
// Thread contract: used by one test thread. Ownership: the mount belongs to the object;
// the destructor unmounts it (lazily, so a file still open elsewhere does not keep it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace tarn::test {

class SmallFileSystem {
public:
    // Mounts a tmpfs of `bytes` on a new folder.
    explicit SmallFileSystem(size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return is_mounted; }
    // Why mounting failed, for a skip message.
    const std::string& error() const { return why; }
    const std::filesystem::path& path() const { return root.path(); }
    // Writes a file of zeros named `name` until no more than `leave` bytes are free (0: the
    // file system is full); its size.
    size_t fill(const std::string& name, size_t leave = 0) const;
    // Remounts read-only (true) or writable again.
    bool set_read_only(bool read_only);

private:
    TempDir root;
    size_t size;
    bool is_mounted = false;
    std::string why;
};

}  // namespace tarn::test
