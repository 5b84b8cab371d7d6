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

// Without hard links the old version moves to the backup name first, so for
// a moment the target's name is free; if the new version then cannot take
// it, the old one goes back.
Commit moveOldAside(const Replacement& replacement, const FileName& backup) {
    if (!renameFile(replacement.target, backup)) {
        return dropTemporary(replacement);
    }
    if (renameFile(replacement.temporary, replacement.target)) {
        return syncAfterRename();
    }
    int saved = errno;
    bool restored = renameFile(backup, replacement.target);
    errno = saved;
    return restored ? dropTemporary(replacement) : Commit::bothKept;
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
        return moveOldAside(replacement, backupName);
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
