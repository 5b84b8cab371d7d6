#include "store/replacement.h"

#include <cerrno>

namespace {

// After a failed commit: the temporary goes, errno stays that of the failure.
Commit dropTemporary(const Replacement& replacement) {
    int saved = errno;
    removeFile(replacement.temporary);
    errno = saved;
    return Commit::failed;
}

Commit syncAfterRename() {
    return syncDirectory() ? Commit::replaced : Commit::unsynced;
}

// The complete temporary takes the target's name.
Commit putInPlace(const Replacement& replacement) {
    if (!renameFile(replacement.temporary, replacement.target)) {
        return dropTemporary(replacement);
    }
    return syncAfterRename();
}

// Where no hard link can be made, the backup becomes a copy of the old
// version, written to a temporary of its own, flushed, and renamed over the
// backup name before the new version takes the target's name: the target
// holds the complete old version until then, and the backup a complete copy
// of it from then on. Nothing is left under a temporary name alone.
bool copyOldToBackup(Replacement& replacement, const FileName& backup) {
    FileStream& stream = *replacement.stream; // the new version's, closed by now
    FileName copy{};
    if (!createTemporary(stream, copy, replacement.status.mode)) {
        return false;
    }
    bool written =
        giveStatus(stream, replacement.status) && copyFileInto(stream, replacement.target);
    if (!written) {
        int saved = errno;
        closeStream(stream);
        errno = saved;
    }
    if (!written || !finishWriting(stream) || !renameFile(copy, backup)) {
        int saved = errno;
        removeFile(copy);
        errno = saved;
        return false;
    }
    // The backup's new entry reaches the disk before the target's does.
    return syncDirectory();
}

// Frees the backup name of a previous backup; backup gets the spelling that
// the old version takes.
bool clearBackup(const char* wanted, FileName& backup) {
    switch (findFile(wanted, backup)) {
    case Lookup::found:
        return removeFile(backup) || errno == ENOENT;
    case Lookup::missing:
        return makeFileName(backup, wanted, "");
    case Lookup::ambiguous:
    case Lookup::failed:
        break;
    }
    return false;
}

} // namespace

bool beginReplacement(Replacement& replacement, const char* target, const FileStatus& status,
                      FileStream& stream) {
    replacement = Replacement{};
    if (!makeFileName(replacement.target, target, "")) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!createTemporary(stream, replacement.temporary, status.mode)) {
        return false;
    }
    if (!giveStatus(stream, status)) {
        int saved = errno;
        closeStream(stream);
        removeFile(replacement.temporary);
        errno = saved;
        return false;
    }
    replacement.status = status;
    replacement.stream = &stream;
    return true;
}

Commit commitReplacement(Replacement& replacement) {
    if (!finishWriting(*replacement.stream)) {
        return dropTemporary(replacement);
    }
    return putInPlace(replacement);
}

Commit commitKeepingOld(Replacement& replacement, const char* backup) {
    if (!finishWriting(*replacement.stream)) {
        return dropTemporary(replacement);
    }
    FileName backupName{};
    if (!clearBackup(backup, backupName)) {
        return dropTemporary(replacement);
    }
    switch (linkFile(replacement.target, backupName)) {
    case LinkStatus::linked:
        return putInPlace(replacement);
    case LinkStatus::unsupported:
        if (!copyOldToBackup(replacement, backupName)) {
            return dropTemporary(replacement);
        }
        return putInPlace(replacement);
    case LinkStatus::failed:
        break;
    }
    return dropTemporary(replacement);
}

void abandonReplacement(Replacement& replacement) {
    int saved = errno;
    if (replacement.stream != nullptr && replacement.stream->fd >= 0) {
        closeStream(*replacement.stream);
    }
    removeFile(replacement.temporary);
    errno = saved;
}
