#include "store/replacement.h"

#include <cstdint>

namespace {

// The steps of a commit, in their order. Each one that changes the
// directory has an undo, made in reverse order when a later step before the
// new version's rename fails or finds the target changed; from the rename
// on, the new version stands and nothing is undone.
enum Step : int {
    none,
    flushedNew,     // 1. the new version written out and flushed, still open
    foundBackup,    // 2. the backup's name found, in its own spelling
    lookedFirst,    // 3. the target looked at: the name still holds the base as opened
    madeSuccessor,  // 4. the old version's second name (or copy) under a temporary name
    checkedCopy,    // 5. that successor holds the base's own file, unchanged
    setAside,       // 6. the previous backup set aside under a temporary name
    namedBackup,    // 7. the successor under the backup name
    syncedBackup,   // 8. a copied backup's entry on the disk before the target's
    lookedLast,     // 9. the target looked at again, right before the rename
    renamed,        // 10. the new version under the target's name
    carriedAppends, // 11. records appended to the old version since the last look added
    synced,         // 12. the directory synced
    removedAside    // 13. the previous backup removed
};

struct CommitState {
    Replacement& replacement;
    const char* backupWanted; // null: no backup is kept
    FileName backup{};        // its name, spelled as it is (or as wanted)
    bool hadBackup = false;
    FileName successor{};
    bool copied = false; // the successor is a copy, written through copy
    FileStream copy{};
    FileName aside{};
    FileVersion looked{}; // the base as the last look saw it
    Step done = none;
};

void noteLeft(Replacement& replacement, const char* name, LeftHolding holding,
              const FileError& error) {
    LeftFiles& left = replacement.left;
    if (left.count < leftFileSlots) {
        LeftFile& file = left.files[left.count++];
        makeFileName(file.name, name, "");
        file.holding = holding;
        file.error = error;
    }
}

// A clean-up: the file removed, or named in left with what it holds.
void removeOrNote(Replacement& replacement, const char* name, LeftHolding holding) {
    FileError error = removeFile(name);
    if (failed(error)) {
        noteLeft(replacement, name, holding, error);
    }
}

// A stream that the commit opened and no longer writes: closed, its file's
// name dealt with by whoever owns it.
void closeIfOpen(FileStream& stream) {
    if (isOpen(stream)) {
        // Everything that counts was flushed, or the file is being given
        // up: its close cannot cost anything.
        closeStream(stream);
    }
}

// Whether the base is still the version the last look saw (a write through
// another handle shows) and the target's name holds it (a file put in its
// place shows). A hard link made to it moves its status time, which
// withStatusTime leaves out once.
FileError lookAtBase(CommitState& state, bool withStatusTime, bool& changed) {
    changed = false;
    const Replacement& replacement = state.replacement;
    if (replacement.base.file == nullptr) {
        return {};
    }
    FileVersion open;
    FileError error = openFileVersion(*replacement.base.file, open);
    if (failed(error)) {
        return error;
    }
    FileVersion named;
    error = fileVersionOf(replacement.target, named);
    if (failed(error)) {
        return error;
    }
    changed = !sameVersion(state.looked, open, withStatusTime) || !sameVersion(open, named, true);
    state.looked = open;
    return {};
}

// The old version's copy, from the base's open file (never its name),
// written to a temporary of its own, flushed and kept open for what is
// appended to the old version later.
FileError copyBase(CommitState& state) {
    Replacement& replacement = state.replacement;
    FileStream& copy = state.copy;
    // Through the new version's buffer: it is written out by now.
    attachBuffer(copy, replacement.stream->buffer, replacement.stream->capacity);
    FileError error = createTemporary(copy, state.successor, replacement.traits);
    if (failed(error)) {
        state.successor[0] = '\0';
        return error;
    }
    state.copied = true;
    error = giveTraits(copy, replacement.traits);
    if (failed(error)) {
        return error;
    }
    auto size = static_cast<std::uint64_t>(state.looked.size);
    TransferStatus status = copyThroughBuffer(*replacement.base.file, 0, copy, size);
    if (status == TransferStatus::readFailed) {
        return replacement.base.file->error;
    }
    if (status != TransferStatus::done || !flushWriting(copy)) {
        return copy.error;
    }
    return {};
}

// The old version's second name under a temporary one: a hard link, or a
// copy where none can be made.
FileError makeSuccessor(CommitState& state) {
    FileError error = linkToTemporary(state.replacement.target, state.successor);
    if (error.failure != FileFailure::linksRefused) {
        if (failed(error)) {
            state.successor[0] = '\0';
        }
        return error;
    }
    return copyBase(state);
}

// The successor holds the base's own file as looked at: a link made to
// whatever the name held a moment before, or a copy read while another
// program wrote to the file, would not.
FileError checkSuccessor(CommitState& state, bool& changed) {
    FileError error = lookAtBase(state, state.copied, changed);
    if (failed(error) || changed || state.copied) {
        return error;
    }
    FileVersion linked;
    error = fileVersionOf(state.successor, linked);
    changed = !failed(error) && !sameVersion(linked, state.looked, true);
    return error;
}

// How long the old version is watched after the rename, in looks a short
// pause apart: a program that opened it just before (to append a record)
// writes to it a moment later. Watched until it was quiet for a few looks
// in a row (under a millisecond: a store program that holds the file open
// half a millisecond per record lost nothing over 1,800 runs), at most for
// many.
constexpr int quietLooks = 3;
constexpr int mostLooks = 64;

// The old version's bytes from `from` on, size of them, appended to the
// stream; false when they could not be (error says why).
bool appendFromBase(FileStream& base, std::uint64_t from, std::uint64_t size, FileStream& to,
                    FileError& error) {
    if (copyThroughBuffer(base, from, to, size) == TransferStatus::done) {
        return true;
    }
    error = failed(to.error) ? to.error : base.error;
    return false;
}

// Records that reached the old version after the last look: whole ones are
// appended to the new version (they are new, so they stay), and to a copied
// backup (a linked one has them already), and flushed. A change that is
// not whole records appended shows in changedLate.
Commit carryAppends(CommitState& state) {
    Replacement& replacement = state.replacement;
    FileStream* base = replacement.base.file;
    if (base == nullptr || !isOpen(*base)) {
        return Commit::replaced;
    }
    FileStream& stream = *replacement.stream;
    std::size_t unit = replacement.base.recordSize;
    auto looked = static_cast<std::uint64_t>(state.looked.size);
    // The new version ends where the old one's last whole record does: a
    // piece shorter than a record after it (a record the store's program
    // was writing) is not in it, and what completes that record comes next.
    std::uint64_t carried = unit == 0 ? looked : looked - looked % unit;
    std::uint64_t backupEnd = looked; // what a copied backup holds of the old version
    FileVersion seen = state.looked;
    bool backupWhole = true;
    for (int look = 0, quiet = 0; quiet < quietLooks && look < mostLooks; ++look) {
        if (look > 0) {
            pauseBriefly();
        }
        FileVersion now;
        replacement.error = openFileVersion(*base, now);
        if (failed(replacement.error)) {
            return Commit::appendsNotCarried;
        }
        // The rename moves the old file's status time: only its content
        // counts.
        quiet = now.size == seen.size && now.modified == seen.modified ? quiet + 1 : 0;
        seen = now;
        std::uint64_t added = 0;
        if (unit != 0 && now.size > 0 && static_cast<std::uint64_t>(now.size) > carried) {
            std::uint64_t grown = static_cast<std::uint64_t>(now.size) - carried;
            added = grown - grown % unit;
        }
        if (added == 0) {
            continue;
        }
        if (!appendFromBase(*base, carried, added, stream, replacement.error)) {
            return Commit::appendsNotCarried;
        }
        replacement.carried += added;
        carried += added;
        if (state.copied && backupWhole && carried > backupEnd) {
            // A copied backup writes through the new version's buffer: what
            // the new version took goes out first.
            if (!writeOutPending(stream)) {
                replacement.error = stream.error;
                return Commit::appendsNotCarried;
            }
            FileError error;
            backupWhole = appendFromBase(*base, backupEnd, carried - backupEnd, state.copy, error);
            if (backupWhole && !writeOutPending(state.copy)) {
                backupWhole = false;
                error = state.copy.error;
            }
            if (!backupWhole) {
                // The records stand in the new version; the backup lacks them.
                noteLeft(replacement, state.backup, LeftHolding::backupInDoubt, error);
            }
            backupEnd = carried;
        }
    }
    replacement.changedLate =
        static_cast<std::uint64_t>(seen.size) != (replacement.carried == 0 ? looked : carried) ||
        (replacement.carried == 0 && seen.modified != state.looked.modified);
    if (replacement.carried == 0) {
        return Commit::replaced;
    }
    if (!flushWriting(stream)) {
        replacement.error = stream.error;
        return Commit::appendsNotCarried;
    }
    if (state.copied && backupWhole && !flushWriting(state.copy)) {
        noteLeft(replacement, state.backup, LeftHolding::backupInDoubt, state.copy.error);
    }
    return Commit::replaced;
}

// Undoes the steps done, in reverse order, before the new version took the
// target's name; a failed undo is named in left.
void unwind(CommitState& state) {
    Replacement& replacement = state.replacement;
    if (state.done < renamed) {
        // The copy's file takes no name back while it is open (Windows).
        closeIfOpen(state.copy);
    }
    switch (state.done) {
    case removedAside:
    case synced:
    case carriedAppends:
    case renamed:
        return; // the new version stands
    case lookedLast:
    case syncedBackup:
    case namedBackup:
        // With a previous backup set aside, its return replaces the
        // successor under the backup name.
        if (state.backupWanted != nullptr && !state.hadBackup) {
            removeOrNote(replacement, state.backup, LeftHolding::unwantedBackup);
        }
        [[fallthrough]];
    case setAside:
        if (state.hadBackup) {
            // The backup name may hold a second name of the base, which
            // Windows renames over only once it is closed.
            FileError error = renameOverHeld(state.aside, state.backup, *replacement.base.file);
            if (failed(error)) {
                noteLeft(replacement, state.aside, LeftHolding::backupAside, error);
            }
        }
        [[fallthrough]];
    case checkedCopy:
    case madeSuccessor:
        if (state.done < namedBackup && state.successor[0] != '\0') {
            removeOrNote(replacement, state.successor, LeftHolding::oldVersion);
        }
        [[fallthrough]];
    case lookedFirst:
    case foundBackup:
    case flushedNew:
    case none:
        closeIfOpen(*replacement.stream);
        removeOrNote(replacement, replacement.temporary, LeftHolding::newVersion);
        break;
    }
}

// A commit that stopped before the rename: why (or that the target
// changed), and every step undone.
Commit notReplaced(CommitState& state, const FileError& error, bool changed) {
    Replacement& replacement = state.replacement;
    unwind(state);
    if (!changed) {
        replacement.error = error;
        return Commit::failed;
    }
    replacement.error = FileError{};
    replacement.error.failure = FileFailure::keptChanging;
    makeFileName(replacement.error.file, replacement.target, "");
    return Commit::changed;
}

// The steps after the rename: nothing is undone, and the first failure is
// the answer; the streams are closed.
Commit finishReplaced(CommitState& state) {
    Replacement& replacement = state.replacement;
    Commit result = carryAppends(state);
    state.done = carriedAppends;
    if (state.copied && !closeStream(state.copy)) {
        noteLeft(replacement, state.backup, LeftHolding::backupInDoubt, state.copy.error);
    }
    FileStream& stream = *replacement.stream;
    if (!closeStream(stream) && result == Commit::replaced) {
        // Everything was flushed; a close that fails after that is the
        // system's doubt about the new version all the same.
        makeFileName(stream.error.file, replacement.target, "");
        replacement.error = stream.error;
        result = Commit::appendsNotCarried;
    }

    FileError error = syncDirectory();
    state.done = synced;
    if (result == Commit::replaced && failed(error)) {
        replacement.error = error;
        result = Commit::unsynced;
    }

    if (state.hadBackup) {
        error = removeFile(state.aside);
        if (failed(error)) {
            noteLeft(replacement, state.aside, LeftHolding::previousBackup, error);
            if (result == Commit::replaced) {
                replacement.error = error;
            }
        }
    }
    state.done = removedAside;
    return result;
}

// The commit, step by step; a backup is kept when backupWanted is given.
Commit commit(Replacement& replacement, const char* backupWanted) {
    CommitState state{replacement, backupWanted};
    bool keepOld = backupWanted != nullptr;
    FileStream* base = replacement.base.file;
    if (base != nullptr) {
        state.looked = openedVersion(*base);
    }
    bool changed = false;
    FileError error;

    // 1. The new version is complete on the disk; its handle stays open
    // for what is appended to the old version during the commit, which
    // goes to its end: once it has the target's name, the store's program
    // may append to it too.
    if (!flushWriting(*replacement.stream)) {
        return notReplaced(state, replacement.stream->error, false);
    }
    error = appendFromNowOn(*replacement.stream);
    if (failed(error)) {
        return notReplaced(state, error, false);
    }
    state.done = flushedNew;

    if (keepOld) {
        if (base == nullptr) {
            // The backup is made from the old version as opened.
            error.failure = FileFailure::missing;
            makeFileName(error.file, replacement.target, "");
            return notReplaced(state, error, false);
        }
        // 2. The backup's name: several files of it would leave open which
        // one is the backup.
        error = findFile(backupWanted, state.backup);
        state.hadBackup = !failed(error);
        if (error.failure == FileFailure::missing) {
            makeFileName(state.backup, backupWanted, "");
        } else if (failed(error)) {
            return notReplaced(state, error, false);
        }
        state.done = foundBackup;

        // 3. Nothing is made from a version that is no longer there.
        error = lookAtBase(state, true, changed);
        if (failed(error) || changed) {
            return notReplaced(state, error, changed);
        }
        state.done = lookedFirst;

        // 4. The old version gets a second name, or a copy of it one.
        error = makeSuccessor(state);
        state.done = madeSuccessor;
        if (failed(error)) {
            return notReplaced(state, error, false);
        }

        // 5. ... which holds the file looked at.
        error = checkSuccessor(state, changed);
        if (failed(error) || changed) {
            return notReplaced(state, error, changed);
        }
        state.done = checkedCopy;

        // 6. The previous backup gives way, to a temporary name.
        if (state.hadBackup) {
            error = moveToTemporary(state.backup, state.aside);
            if (failed(error)) {
                if (state.aside[0] != '\0') {
                    noteLeft(replacement, state.aside, LeftHolding::placeholder, error);
                }
                return notReplaced(state, error, false);
            }
        }
        state.done = setAside;

        // 7. The successor takes the backup name.
        error = renameFile(state.successor, state.backup);
        if (failed(error)) {
            return notReplaced(state, error, false);
        }
        state.done = namedBackup;

        // 8. A copy's entry is on the disk before the target's new one.
        if (state.copied) {
            error = syncDirectory();
            if (failed(error)) {
                return notReplaced(state, error, false);
            }
        }
        state.done = syncedBackup;
    }

    // 9. The last look, right before the rename: what another program
    // wrote to the target during the steps above undoes them. (A second
    // name of it that took the backup name by a rename moved its status
    // time.)
    error = lookAtBase(state, !keepOld || state.copied, changed);
    if (failed(error) || changed) {
        return notReplaced(state, error, changed);
    }
    state.done = lookedLast;

    // 10. The new version takes the target's name.
    error = base != nullptr ? renameOverHeld(replacement.temporary, replacement.target, *base)
                            : renameFile(replacement.temporary, replacement.target);
    if (failed(error)) {
        return notReplaced(state, error, false);
    }
    state.done = renamed;

    // 11. to 13.: what was appended meanwhile, the directory's sync, the
    // previous backup's removal.
    return finishReplaced(state);
}

} // namespace

bool beginReplacement(Replacement& replacement, const char* target, const ReplacementBase& base,
                      const FileTraits& traits, FileStream& stream) {
    replacement = Replacement{};
    replacement.base = base;
    makeFileName(replacement.target, target, "");
    replacement.error = createTemporary(stream, replacement.temporary, traits);
    if (failed(replacement.error)) {
        replacement.temporary[0] = '\0';
        return false;
    }
    replacement.error = giveTraits(stream, traits);
    if (failed(replacement.error)) {
        closeStream(stream);
        removeOrNote(replacement, replacement.temporary, LeftHolding::newVersion);
        return false;
    }
    replacement.traits = traits;
    replacement.stream = &stream;
    return true;
}

Commit commitReplacement(Replacement& replacement) {
    return commit(replacement, nullptr);
}

Commit commitKeepingOld(Replacement& replacement, const char* backup) {
    return commit(replacement, backup);
}

void abandonReplacement(Replacement& replacement) {
    if (replacement.stream != nullptr) {
        closeIfOpen(*replacement.stream);
    }
    removeOrNote(replacement, replacement.temporary, LeftHolding::newVersion);
}
