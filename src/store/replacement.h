// The safe replacement of a store file. The new version is written to a
// temporary file "TMP<n>.$$$" of its own, flushed to the disk, and put in the
// file's place by a rename only when it is complete; the old version can stay
// behind under a backup name, as a hard link or, where none can be made, as
// a copy written and flushed before the new version is put in place. On
// either path the file's name holds a complete version at every moment,
// every byte of the old version is under the file's name or the backup's,
// and every failure leaves the old version in place or both versions
// complete. This is the one place that sequence lives, for the header and
// the catalogs alike.
#pragma once

#include "store/files.h"

struct Replacement {
    FileName target{};            // the file replaced, spelled as it is
    FileName temporary{};         // the new version while it is written
    FileStatus status;            // what the new version (and a copied backup) takes over
    FileStream* stream = nullptr; // the temporary, open for writing
};

// Creates the first free temporary name exclusively, gives it the status
// that the new version takes over from the old (owner and group, permission
// bits, ACL; see giveStatus), and opens stream on it: the caller writes the
// new version there. False when no temporary could be made or given that
// status; nothing is left behind then.
bool beginReplacement(Replacement& replacement, const char* target, const FileStatus& status,
                      FileStream& stream);

enum class Commit {
    replaced, // the new version stands, and the directory is synced
    unsynced, // the new version stands, but the directory could not be synced
    failed    // the file as it was, the temporary removed (a previous backup
              // may be gone, or hold a copy of the old version)
};

// Writes out, flushes and closes the temporary, then renames it over the
// target; the old version is gone. errno tells why a commit did not replace.
Commit commitReplacement(Replacement& replacement);

// As commitReplacement, but the old version stays under the backup name
// (found without regard to case; a previous backup gives way to it): a hard
// link where one can be made, a copy otherwise (through the stream's buffer).
Commit commitKeepingOld(Replacement& replacement, const char* backup);

// Gives up an unfinished replacement: the temporary closed and removed, the
// target untouched. errno stays as it was.
void abandonReplacement(Replacement& replacement);
