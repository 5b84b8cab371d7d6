// Copies of kept bytes that the Linux kernel makes (copy_file_range), which
// share the files' blocks on a file system that can (XFS with reflink,
// btrfs).
#include "store/files_posix.h"
#include "store/system_calls_posix.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/vfs.h>

namespace {

// The file systems whose kernel copies share blocks, by the magic number
// that statfs gives.
constexpr std::uint32_t xfsMagic = 0x58465342;
constexpr std::uint32_t btrfsMagic = 0x9123683E;

// A larger block than this is not taken for the unit of sharing.
constexpr std::uint64_t largestSharingBlock = std::uint64_t{64} * 1024;

// The most that one copy_file_range is asked for (the kernel copies at most
// about 2 GiB a call).
constexpr std::uint64_t largestKernelCopy = std::uint64_t{1} << 30;

// The answers of a kernel that cannot copy between the two files: the call
// is missing, the files are on two file systems, or theirs does not take it.
bool isRefusal(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

bool sameFileSystem(const struct statfs& one, const struct statfs& other) {
    return one.f_type == other.f_type &&
           std::memcmp(&one.f_fsid, &other.f_fsid, sizeof one.f_fsid) == 0;
}

} // namespace

std::size_t sharingBlockSize(const FileStream& from, const FileStream& to) {
    struct statfs source {};
    struct statfs target {};
    if (systemCalls.fstatfs(descriptor(from.file), &source) != 0 ||
        systemCalls.fstatfs(descriptor(to.file), &target) != 0 || !sameFileSystem(source, target)) {
        return 0;
    }
    auto type = static_cast<std::uint32_t>(target.f_type);
    if (type != xfsMagic && type != btrfsMagic) {
        return 0;
    }
    auto block = static_cast<std::uint64_t>(target.f_bsize);
    bool powerOfTwo = block != 0 && (block & (block - 1)) == 0;
    return powerOfTwo && block <= largestSharingBlock ? static_cast<std::size_t>(block) : 0;
}

TransferStatus copyByKernel(FileStream& from, std::uint64_t offset, FileStream& to,
                            std::uint64_t size, std::uint64_t& copied) {
    copied = 0;
    if (!writeOutPending(to)) {
        return TransferStatus::writeFailed;
    }
    auto position = static_cast<off64_t>(offset);
    while (copied < size) {
        std::uint64_t piece = size - copied < largestKernelCopy ? size - copied : largestKernelCopy;
        // No offset for the copy: the bytes go where its writes have got to,
        // and its position moves past them for the writes that follow.
        ssize_t done =
            systemCalls.copy_file_range(descriptor(from.file), &position, descriptor(to.file),
                                        nullptr, static_cast<std::size_t>(piece), 0);
        if (isInterrupted(done)) {
            continue;
        }
        if (done < 0) {
            if (isRefusal(errno)) {
                return TransferStatus::refused;
            }
            to.error = systemError(to.name);
            return TransferStatus::writeFailed;
        }
        if (done == 0) {
            // The file ends before bytes that were read from it: it was cut
            // meanwhile.
            from.error = ioError(from.name);
            return TransferStatus::readFailed;
        }
        copied += static_cast<std::uint64_t>(done);
    }
    return TransferStatus::done;
}
