// The safe replacement of a store file, for the header and the catalogs
// alike. The new version is written to a temporary file "TMP<n>.$$$" of its
// own and flushed, and takes the file's name by a rename only when it is
// complete; the old version can stay behind under the backup name. At every
// moment of a kill each version that existed before is under its own name
// or a temporary one, and a failure leaves the file and its backup as they
// were. The steps and their order are written once, as numbered steps, in
// commitKeepingOld (replacement.cpp).
//
// What the new version holds is the caller's: the purge writes the catalog
// without its removed items; an undo could write the backup followed by the
// records appended since. The commit only needs the target as the caller
// opened it (the base): the backup is made from that open file, never read
// again by name, and the new version takes the name only while the name
// still holds that file as it was looked at.
#pragma once

#include "store/files.h"

#include <cstddef>
#include <cstdint>

// The target as the caller opened it to make the new version, open (and
// not read on) until the commit is over. The new version was made from the
// whole of it as opened. With recordSize, records that reach it after the
// commit's last look (another program appending while the new version takes
// the name) are appended to the new version, whole, and so reach the
// backup too.
struct ReplacementBase {
    FileStream* file = nullptr; // null: there was no target, nothing is looked at
    std::size_t recordSize = 0; // 0: nothing appended is carried over (the header)
};

// What a file that a commit could not clean up holds, for its diagnostic.
enum class LeftHolding : unsigned char {
    newVersion,     // the new version, which did not take the target's name
    oldVersion,     // a second name or copy of the target's old version
    placeholder,    // an empty file that held a temporary name for a moment
    previousBackup, // the previous backup, which could not be removed once replaced
    backupAside,    // the previous backup, which could not be put back
    unwantedBackup, // the backup name, which holds the target's version where none was
    backupInDoubt   // a copied backup that could not be finished after the rename
                    // (the new version holds every record)
};

struct LeftFile {
    FileName name{};
    LeftHolding holding = LeftHolding::newVersion;
    FileError error; // why it could not be removed or put back
};

constexpr int leftFileSlots = 6;

// The files a commit left behind because their clean-up failed.
struct LeftFiles {
    LeftFile files[leftFileSlots];
    int count = 0;
};

struct Replacement {
    FileName target{};            // the file replaced, spelled as it is
    FileName temporary{};         // the new version while it is written
    FileTraits traits;            // what the new version (and a copied backup) takes over
    FileStream* stream = nullptr; // the temporary, open for writing
    ReplacementBase base;
    // After the new version took the name, the old one showed a change that
    // the new one does not carry (rewritten in place, or something short of
    // a whole record appended): the caller may redo its work from base.
    bool changedLate = false;
    // Bytes of whole records that reached the old version after the last
    // look and were carried into the new one (and a copied backup): where
    // the old version ended in a piece shorter than a record, the record
    // that piece begins is the first of them.
    std::uint64_t carried = 0;
    LeftFiles left;  // what its clean-up could not remove or put back
    FileError error; // why the replacement did not go as asked
};

// Creates the first free temporary name exclusively, gives it the traits
// that the new version takes over from the old (owner, access rights and
// the rest; see giveTraits), and opens stream on it: the caller writes the
// new version there. False (error says why) when no temporary could be made
// or given those traits; nothing is left behind then, unless left names it.
bool beginReplacement(Replacement& replacement, const char* target, const ReplacementBase& base,
                      const FileTraits& traits, FileStream& stream);

enum class Commit {
    replaced, // the new version stands, and the directory is synced
    unsynced, // the new version stands, but the directory could not be synced
    // the new version stands, but records appended to the old one during
    // the commit could not be added to it: they are only in the backup, if
    // one was kept
    appendsNotCarried,
    changed, // the target is not the version of base any more: nothing replaced,
             // the temporary removed
    failed   // the file and its backup as they were, the temporary removed
};

// Puts the new version in the target's place; the old version is gone.
// error tells why a commit did not replace or what failed after it did;
// a clean-up that failed is in left (and error tells why, when the commit
// itself went well).
Commit commitReplacement(Replacement& replacement);

// As commitReplacement, but the old version stays under the backup name
// (found without regard to case): a hard link where one can be made, a copy
// of the base's open file otherwise. A previous backup is set aside under a
// temporary name until the new version stands, then removed. Needs a base.
Commit commitKeepingOld(Replacement& replacement, const char* backup);

// Gives up an unfinished replacement: the temporary closed and removed (or
// named in left), the target untouched. The base stays open: it is the
// caller's.
void abandonReplacement(Replacement& replacement);
