// An XFS file system with reflink on a loop device, for tests of what
// lotager does where copies can share blocks. It is mounted in a mount
// namespace that the test process makes its own (so the mount is seen by
// the programs it starts and by nothing else), and its image is deleted as
// soon as it is mounted: whatever becomes of the test, the kernel drops the
// mount and frees the loop device and the image when the process ends. The
// object unmounts it on its end.
#pragma once

#include <cstdint>
#include <string>

class ScratchXfs {
  public:
    ScratchXfs(); // mounts; see mounted() and reason()
    ~ScratchXfs();
    ScratchXfs(const ScratchXfs&) = delete;
    ScratchXfs& operator=(const ScratchXfs&) = delete;

    bool mounted() const { return mounted_; }
    // Why there is no file system, for the message of a skipped test.
    const std::string& reason() const { return reason_; }
    // The file system's root, a directory everyone may write in.
    const std::string& path() const { return mountPoint_; }

    // TempStores and other temporary directories are made here from now on
    // (TMPDIR), until the object ends.
    void takeTemporaryDirectories();

  private:
    bool mount();

    std::string base_;       // a directory of our own under $TMPDIR
    std::string mountPoint_; // in it
    bool mounted_ = false;
    std::string reason_;
    bool tookTmpdir_ = false;
    bool hadTmpdir_ = false;
    std::string previousTmpdir_;
};

// The free bytes of the file system that the path is on (as root may use
// them); -1 when statvfs fails.
std::int64_t freeBytes(const std::string& path);

// How many bytes of the file lie in extents that it shares with another
// file (FIEMAP's shared flag), and how many in extents at all; false when
// the file cannot be mapped.
struct SharedBytes {
    std::uint64_t shared = 0;
    std::uint64_t mapped = 0;
};
bool sharedBytes(const std::string& path, SharedBytes& bytes);
