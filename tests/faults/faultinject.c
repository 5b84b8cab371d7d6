// Test-only fault injector, loaded into lotager (or any program) with
// LD_PRELOAD. It wraps the libc file calls, counts them per operation class
// and makes one chosen call fail, come out short, or end the process. It is
// steered by FAULTINJECT_* environment variables only; README.md lists them.
//
// Only calls on regular files and directories are counted: fd-based calls
// are classified with fstat at the moment of the call (so reused fd numbers
// are always judged afresh); fds 0-2 are left alone unless
// FAULTINJECT_STDIO=1. Path-based calls are always counted, except opening
// /dev/tty.
//
// The program under test is single-threaded; the counters are not meant to
// be shared between threads.

// The wrappers must be real functions, not the fortified inline versions of
// the headers, and open must stay open (not be redirected to open64).
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// Default visibility keeps these symbols in the dynamic symbol table even when the library is
// built with hidden visibility. Without that, the preloaded definitions could not take precedence
// over the libc ones.
#define EXPORT __attribute__((visibility("default")))

// Entry points of glibc's fortified headers; not declared without them.
EXPORT int __open_2(const char* path, int flags);
EXPORT int __open64_2(const char* path, int flags);
EXPORT int __openat_2(int dirfd, const char* path, int flags);
EXPORT int __openat64_2(int dirfd, const char* path, int flags);
EXPORT ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size);
EXPORT ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t buffer_size);
EXPORT ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset,
                             size_t buffer_size);

// ---------------------------------------------------------------------------
// Operation classes

enum op_class {
    OP_OPEN,
    OP_READ,
    OP_WRITE,
    OP_FSYNC,
    OP_DIRSYNC,
    OP_CLOSE,
    OP_LINK,
    OP_RENAME,
    OP_UNLINK,
    OP_OPENDIR,
    OP_FCHMOD,
    OP_COPY,
    OP_COUNT
};

// Indexed by enum op_class and used both ways: to match the class names in the environment
// settings and to print the class in the log. The order must follow the enum.
static const char* const class_names[OP_COUNT] = {
    "open", "read",   "write",  "fsync",   "dirsync", "close",
    "link", "rename", "unlink", "opendir", "fchmod",  "copy_file_range",
};

// read_settings casts an index of action_names to this enum, so both must keep the same order.
// EXIT and KILL end the process before the real call is made; the AFTER variants let it happen
// first.
enum action { ACT_FAIL, ACT_EXIT, ACT_KILL, ACT_EXIT_AFTER, ACT_KILL_AFTER, ACT_STOP_AFTER };

static const char* const action_names[] = {"fail",       "exit",       "kill",
                                           "exit-after", "kill-after", "stop-after"};

// What a wrapper does with one call.
enum verdict {
    V_PASS,      // perform the real call
    V_FAIL,      // return the failure value, errno already set
    V_SHORT,     // write only half of the bytes
    V_END_AFTER, // perform the real call (short for a write if asked), then end
};

// ---------------------------------------------------------------------------
// Real functions

typedef int open_fn(const char*, int, ...);
// The variadic types match the libc prototypes. The open wrappers pass the mode through them as an
// extra argument, whether or not the flags need it.
typedef int openat_fn(int, const char*, int, ...);
typedef int open2_fn(const char*, int);
typedef int openat2_fn(int, const char*, int);
typedef int creat_fn(const char*, mode_t);
typedef ssize_t read_fn(int, void*, size_t);
typedef ssize_t read_chk_fn(int, void*, size_t, size_t);
typedef ssize_t pread_fn(int, void*, size_t, off_t);
typedef ssize_t pread64_fn(int, void*, size_t, off64_t);
typedef ssize_t pread_chk_fn(int, void*, size_t, off_t, size_t);
typedef ssize_t pread64_chk_fn(int, void*, size_t, off64_t, size_t);
typedef ssize_t write_fn(int, const void*, size_t);
typedef ssize_t copy_fn(int, off64_t*, int, off64_t*, size_t, unsigned);
// Shared by fsync, fdatasync and close, which lets sync_call take either sync function as a
// parameter.
typedef int fd_fn(int);
// Also serves rename, which has the same signature as link.
typedef int link_fn(const char*, const char*);
typedef int linkat_fn(int, const char*, int, const char*, int);
typedef int renameat_fn(int, const char*, int, const char*);
typedef int renameat2_fn(int, const char*, int, const char*, unsigned);
typedef int unlink_fn(const char*);
typedef int unlinkat_fn(int, const char*, int);
typedef DIR* opendir_fn(const char*);
typedef int fchmod_fn(int, mode_t);

// Filled once by init with the next definitions after this library in symbol lookup order. A slot
// is NULL when the loaded libc lacks that symbol; several wrappers test for this and fall back to
// a plainer function or to a raw system call.
static struct {
    open_fn* open;
    open_fn* open64;
    openat_fn* openat;
    openat_fn* openat64;
    open2_fn* open_2;
    open2_fn* open64_2;
    openat2_fn* openat_2;
    openat2_fn* openat64_2;
    creat_fn* creat;
    creat_fn* creat64;
    read_fn* read;
    read_chk_fn* read_chk;
    pread_fn* pread;
    pread64_fn* pread64;
    pread_chk_fn* pread_chk;
    pread64_chk_fn* pread64_chk;
    write_fn* write;
    copy_fn* copy_file_range;
    fd_fn* fsync;
    fd_fn* fdatasync;
    fd_fn* close;
    link_fn* link;
    linkat_fn* linkat;
    link_fn* rename;
    renameat_fn* renameat;
    renameat2_fn* renameat2;
    unlink_fn* unlink;
    unlinkat_fn* unlinkat;
    opendir_fn* opendir;
    fchmod_fn* fchmod;
} real;

// dlsym hands back an object pointer; copying its bytes is the portable way
// to turn it into a function pointer.
static void resolve(void* slot, size_t size, const char* name) {
    // RTLD_NEXT skips this library and looks further along the search order; a default lookup
    // could return the wrapper itself, which would then call itself without end.
    void* address = dlsym(RTLD_NEXT, name);
    memcpy(slot, &address, size);
}
// The first argument names both the slot and its size, so the number of bytes copied follows the
// field's own pointer type.
#define RESOLVE(field, name) resolve(&real.field, sizeof real.field, name)

// ---------------------------------------------------------------------------
// Settings and state

static struct {
    // Set last in init. Until then raw() reports true and the wrappers bypass counting and the
    // settings.
    int ready;    // settings read and real functions resolved
    int starting; // inside init: wrappers reached now go straight to the kernel
    // The value 0 is OP_OPEN, so "none" has to be -1; the initializer below sets that before any
    // setting is read.
    int target;   // class to fault, -1 for none
    // Counts from 1 within the target class: with fsync and 3, the first two counted fsync calls
    // pass and the third is faulted. Later ones pass again, because the index must be equal.
    unsigned long nth;
    int error;
    enum action action;
    // Halves the byte count of the chosen write or copy. With the fail action it replaces the
    // error, so the call succeeds with fewer bytes.
    int short_write;
    int stdio;        // count fds 0-2 as well
    int nolink;       // not 0: every link fails with this errno (no hard links here)
    int again_target; // stop-after: a second call to stop after, -1 for none
    unsigned long again_nth;
    // -1 while no log is open. counted_fd compares against it so that calls on the log's own
    // descriptor are never counted.
    int log_fd;
    // One running total per class, raised by decide_call for each counted call, whether or not it
    // is faulted. Both nth and again_nth are compared with these totals.
    unsigned long counts[OP_COUNT];
} state = {.target = -1, .again_target = -1, .log_fd = -1};

// Writes to stderr by system call instead of write(), so messages are neither counted nor
// dependent on real.write having been resolved. A partial write continues with the rest; an error
// or a zero result gives up silently.
static void say(const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t done = syscall(SYS_write, 2, text, length);
        if (done <= 0) {
            return;
        }
        text += done;
        length -= (size_t)done;
    }
}

// Stops the program before its work starts rather than letting a test run with a fault it did not
// ask for. Exit status 98 marks injector setup errors, while 99 marks an end that was injected;
// _exit skips the atexit handlers and stdio flushing.
static _Noreturn void bad_setting(const char* variable, const char* value) {
    say("faultinject: bad ");
    say(variable);
    say(" value: ");
    say(value);
    say("\n");
    _exit(98);
}

// Accepts a whole decimal number and leaves *number untouched on failure. "12x" fails because end
// stops at the x, "" because no digit was consumed, and too large a value because strtoul sets
// errno.
static int parse_number(const char* text, unsigned long* number) {
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    // strtoul accepts a minus sign and wraps the value, so "-1" would otherwise become the largest
    // unsigned long.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        return 0;
    }
    *number = value;
    return 1;
}

static const struct {
    const char* name;
    int value;
} error_names[] = {
    {"EPERM", EPERM},     {"ENOENT", ENOENT},         {"EINTR", EINTR},
    {"EIO", EIO},         {"ENXIO", ENXIO},           {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},         {"EACCES", EACCES},
    {"EBUSY", EBUSY},     {"EEXIST", EEXIST},         {"EXDEV", EXDEV},
    {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},         {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},   {"EMFILE", EMFILE},         {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},     {"ENOSPC", ENOSPC},         {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},     {"EMLINK", EMLINK},         {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},   {"ENOTEMPTY", ENOTEMPTY},   {"ELOOP", ELOOP},
    {"EDQUOT", EDQUOT},   {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP},
    {"ESTALE", ESTALE},
};

// Takes a symbolic name from the table or a decimal number from 1 to 4095. It never returns 0,
// which lets state.nolink use 0 for "not set". It also serves FAULTINJECT_NOLINK, but a bad value
// there is reported under the FAULTINJECT_ERRNO name.
static int parse_error(const char* text) {
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; ++i) {
        if (strcmp(text, error_names[i].name) == 0) {
            return error_names[i].value;
        }
    }
    unsigned long number = 0;
    if (!parse_number(text, &number) || number == 0 || number > 4095) {
        bad_setting("FAULTINJECT_ERRNO", text);
    }
    return (int)number;
}

// Runs once from init. An empty variable counts as unset for the class, number, error and action
// settings. The order matters: the checks for a short write and for a second stop rely on the
// target and action read earlier.
static void read_settings(void) {
    const char* op = getenv("FAULTINJECT_OP");
    if (op != NULL && op[0] != '\0') {
        for (int i = 0; i < OP_COUNT; ++i) {
            if (strcmp(op, class_names[i]) == 0) {
                state.target = i;
            }
        }
        // The target is still -1 when no name matched, so a misspelled class is an error and not a
        // run without faults.
        if (state.target < 0) {
            bad_setting("FAULTINJECT_OP", op);
        }
    }

    // The defaults are the first call of the class, EIO and plain failure, so naming the class
    // alone is enough to inject a fault.
    state.nth = 1;
    const char* nth = getenv("FAULTINJECT_NTH");
    if (nth != NULL && nth[0] != '\0') {
        if (!parse_number(nth, &state.nth) || state.nth == 0) {
            bad_setting("FAULTINJECT_NTH", nth);
        }
    }

    state.error = EIO;
    const char* error = getenv("FAULTINJECT_ERRNO");
    if (error != NULL && error[0] != '\0') {
        state.error = parse_error(error);
    }

    state.action = ACT_FAIL;
    const char* action = getenv("FAULTINJECT_ACTION");
    if (action != NULL && action[0] != '\0') {
        int found = 0;
        for (size_t i = 0; i < sizeof action_names / sizeof action_names[0]; ++i) {
            if (strcmp(action, action_names[i]) == 0) {
                state.action = (enum action)i;
                found = 1;
            }
        }
        if (!found) {
            bad_setting("FAULTINJECT_ACTION", action);
        }
    }

    const char* short_write = getenv("FAULTINJECT_SHORT");
    state.short_write = short_write != NULL && strcmp(short_write, "1") == 0;
    // Only write and copy_file_range pass their byte count through write_amount, so a short result
    // has no meaning for the other classes.
    if (state.short_write && state.target >= 0 && state.target != OP_WRITE &&
        state.target != OP_COPY) {
        bad_setting("FAULTINJECT_SHORT (only for FAULTINJECT_OP=write or copy_file_range)",
                    short_write);
    }

    const char* stdio = getenv("FAULTINJECT_STDIO");
    state.stdio = stdio != NULL && strcmp(stdio, "1") == 0;

    const char* nolink = getenv("FAULTINJECT_NOLINK");
    if (nolink != NULL && nolink[0] != '\0') {
        state.nolink = parse_error(nolink);
    }

    // "<class> <nth>": with stop-after, stop after that call as well.
    const char* again = getenv("FAULTINJECT_STOP_AGAIN");
    if (again != NULL && again[0] != '\0') {
        char name[32] = "";
        // The limit of 31 characters leaves room for the terminator in name. For example, "rename
        // 2" gives the name "rename" and again_nth 2; a missing number makes sscanf return less
        // than 2 and is rejected.
        if (state.action != ACT_STOP_AFTER ||
            sscanf(again, "%31s %lu", name, &state.again_nth) != 2 || state.again_nth == 0) {
            bad_setting("FAULTINJECT_STOP_AGAIN (\"<class> <nth>\", with stop-after)", again);
        }
        // This class may differ from the main target, since each class has its own counter. A
        // program can be stopped after its first fsync, continued, and stopped again after its
        // second rename.
        for (int i = 0; i < OP_COUNT; ++i) {
            if (strcmp(name, class_names[i]) == 0) {
                state.again_target = i;
            }
        }
        if (state.again_target < 0) {
            bad_setting("FAULTINJECT_STOP_AGAIN", again);
        }
    }
}

// Runs after the functions are resolved and calls the real open and close directly, so opening the
// log does not appear among the counted calls. Without FAULTINJECT_LOG, log_fd stays -1 and
// log_call returns at once.
static void open_log(void) {
    const char* path = getenv("FAULTINJECT_LOG");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    // O_APPEND puts each line at the current end even when several processes share the log.
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    int fd = real.open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        bad_setting("FAULTINJECT_LOG (cannot open)", path);
    }
    // Move it out of the way so the program sees the fd numbers it would
    // see without the injector.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 200);
    if (high >= 0) {
        real.close(fd);
        fd = high;
    }
    state.log_fd = fd;
}

// Reached from the constructor and from every wrapper through raw(), because another library's
// constructor may make file calls before this one's has run. The ready flag makes later calls
// cheap, and the starting flag stops recursion when setup itself reaches a wrapper.
static void init(void) {
    if (state.ready || state.starting) {
        return;
    }
    // Setup may happen inside a wrapper called by the program, and the lookups and parsing below
    // can change errno, so the caller's value is put back at the end.
    int saved = errno;
    state.starting = 1;
    RESOLVE(open, "open");
    RESOLVE(open64, "open64");
    RESOLVE(openat, "openat");
    RESOLVE(openat64, "openat64");
    RESOLVE(open_2, "__open_2");
    RESOLVE(open64_2, "__open64_2");
    RESOLVE(openat_2, "__openat_2");
    RESOLVE(openat64_2, "__openat64_2");
    RESOLVE(creat, "creat");
    RESOLVE(creat64, "creat64");
    RESOLVE(read, "read");
    RESOLVE(read_chk, "__read_chk");
    RESOLVE(pread, "pread");
    RESOLVE(pread64, "pread64");
    RESOLVE(pread_chk, "__pread_chk");
    RESOLVE(pread64_chk, "__pread64_chk");
    RESOLVE(write, "write");
    RESOLVE(copy_file_range, "copy_file_range");
    RESOLVE(fsync, "fsync");
    RESOLVE(fdatasync, "fdatasync");
    RESOLVE(close, "close");
    RESOLVE(link, "link");
    RESOLVE(linkat, "linkat");
    RESOLVE(rename, "rename");
    RESOLVE(renameat, "renameat");
    RESOLVE(renameat2, "renameat2");
    RESOLVE(unlink, "unlink");
    RESOLVE(unlinkat, "unlinkat");
    RESOLVE(opendir, "opendir");
    RESOLVE(fchmod, "fchmod");
    // These functions have no substitute in the wrappers, so the program cannot go on without
    // them. Symbols such as open64, copy_file_range and renameat2 are left out of the test because
    // their wrappers cope with a NULL slot.
    if (real.open == NULL || real.openat == NULL || real.read == NULL || real.pread == NULL ||
        real.write == NULL || real.fsync == NULL || real.close == NULL || real.link == NULL ||
        real.linkat == NULL || real.rename == NULL || real.renameat == NULL ||
        real.unlink == NULL || real.unlinkat == NULL || real.opendir == NULL ||
        real.fchmod == NULL || real.creat == NULL || real.fdatasync == NULL) {
        say("faultinject: cannot find the libc file functions\n");
        _exit(98);
    }
    read_settings();
    open_log();
    state.starting = 0;
    state.ready = 1;
    errno = saved;
}

// Running at load time reports bad settings and opens the log before main starts, even if the
// program never makes a wrapped call.
__attribute__((constructor)) static void faultinject_start(void) {
    init();
}

// True while the real functions are not known yet (a wrapper reached from
// inside dlsym); the wrappers then talk to the kernel directly.
static int raw(void) {
    // Every wrapper asks raw() before it touches the real table, which makes this the point where
    // late setup happens. During setup init returns immediately and ready is still 0, so the
    // caller takes its direct kernel path.
    init();
    return !state.ready;
}

// ---------------------------------------------------------------------------
// Counting and deciding

static int counted_fd(int fd) {
    if (fd < 0 || fd == state.log_fd || (fd <= 2 && !state.stdio)) {
        return 0;
    }
    struct stat status;
    // A failing fstat sets errno, which the program must not notice when its own call succeeds.
    int saved = errno;
    int known = fstat(fd, &status) == 0;
    errno = saved;
    return known && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
}

// Lets sync_call tell the sync of a directory from that of a file. An invalid descriptor gives 0
// and so falls in the fsync class, where decide_fd then leaves it uncounted.
static int is_directory_fd(int fd) {
    struct stat status;
    int saved = errno;
    int directory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    errno = saved;
    return directory;
}

// Appends text to the line, truncating at the end of the buffer.
static size_t append(char* line, size_t used, size_t size, const char* text) {
    // One byte is kept for the terminator, so used stays below size as long as the caller starts
    // with it there. The return value is the new length, ready for the next append.
    while (*text != '\0' && used + 1 < size) {
        line[used++] = *text++;
    }
    line[used] = '\0';
    return used;
}

// Builds one line of class, index, detail, optional result and optional fault mark. The third open
// of /tmp/a returning 5 gives "open 3 /tmp/a fd=5", and with a mark "[fault:exit-after]" follows.
// Only the main target is marked; a link refused by nolink or a second stop is logged like a
// normal call.
static void log_call(enum op_class op, unsigned long index, const char* detail, const char* result,
                     int faulted) {
    if (state.log_fd < 0) {
        return;
    }
    char line[2 * PATH_MAX + 128];
    char number[32];
    size_t used = 0;
    line[0] = '\0';
    used = append(line, used, sizeof line, class_names[op]);
    snprintf(number, sizeof number, " %lu ", index);
    used = append(line, used, sizeof line, number);
    used = append(line, used, sizeof line, detail);
    if (result != NULL) {
        used = append(line, used, sizeof line, " ");
        used = append(line, used, sizeof line, result);
    }
    if (faulted) {
        int ends_after = state.action == ACT_EXIT_AFTER || state.action == ACT_KILL_AFTER ||
                         state.action == ACT_STOP_AFTER;
        used = append(line, used, sizeof line, " [fault:");
        // A short write with the fail action shows as "[fault:short]", and one combined with an
        // ending shows as "[fault:short,kill-after]". Exit and kill act before any byte is
        // written, so short is not mentioned for them.
        if (state.short_write && (state.action == ACT_FAIL || ends_after)) {
            used = append(line, used, sizeof line, ends_after ? "short," : "short");
        }
        if (!state.short_write || state.action != ACT_FAIL) {
            used = append(line, used, sizeof line, action_names[state.action]);
        }
        used = append(line, used, sizeof line, "]");
    }
    used = append(line, used, sizeof line, "\n");
    // Callers may already hold the errno they are about to return, from an injected open failure
    // or from the real call, so logging must not disturb it.
    int saved = errno;
    // One write per line keeps lines whole under O_APPEND.
    if (real.write(state.log_fd, line, used) < 0) {
        say("faultinject: cannot write the log\n");
    }
    errno = saved;
}

// A log line held back until the call has its result: an open is logged
// with the descriptor it returned.
struct pending_line {
    enum op_class op;
    unsigned long index;
    const char* detail; // NULL: nothing to log
    int faulted;
};

// SIGKILL cannot be caught or blocked, so the kill actions leave no chance for cleanup. The exit
// actions use _exit, which also skips atexit handlers and leaves buffered stdio data unwritten.
static _Noreturn void end_process(void) {
    if (state.action == ACT_KILL || state.action == ACT_KILL_AFTER) {
        raise(SIGKILL);
    }
    _exit(99);
}

// Counts the call and decides what becomes of it. Its line is logged here,
// unless `later` asks to hold it back for the result; a call that the
// process ends before is logged here in any case, without a result.
static enum verdict decide_call(enum op_class op, const char* detail, struct pending_line* later) {
    // Incremented before the comparison, so the first call has index 1, in line with the smallest
    // nth that read_settings accepts.
    unsigned long index = ++state.counts[op];
    int faulted = (int)op == state.target && index == state.nth;
    // For exit and kill there will be no result to wait for, so the line has to be written now
    // even when the caller wanted it held back.
    int ends_before = faulted && (state.action == ACT_EXIT || state.action == ACT_KILL);
    if (later != NULL && !ends_before) {
        later->op = op;
        later->index = index;
        later->detail = detail;
        later->faulted = faulted;
    } else {
        log_call(op, index, detail, NULL, faulted);
    }
    if (!faulted) {
        // Applies to every link that is not itself the chosen fault, and the chosen one follows
        // the configured action instead. errno is set after logging, right before the wrapper
        // returns its failure value.
        if (op == OP_LINK && state.nolink != 0) {
            errno = state.nolink;
            return V_FAIL;
        }
        // Needs no check of the action, because read_settings accepts a second stop only together
        // with stop-after; otherwise again_target is -1 and matches no class.
        int again = (int)op == state.again_target && index == state.again_nth;
        return again ? V_END_AFTER : V_PASS; // stop-after stops after it too
    }
    switch (state.action) {
    case ACT_EXIT:
    case ACT_KILL:
        // Does not return, so control cannot fall through into the cases below.
        end_process();
    case ACT_EXIT_AFTER:
    case ACT_KILL_AFTER:
    case ACT_STOP_AFTER:
        return V_END_AFTER;
    case ACT_FAIL:
        break;
    }
    // Reached only for the fail action. The shortened call is still made, so errno is left to the
    // real function.
    if (state.short_write) {
        return V_SHORT;
    }
    errno = state.error;
    return V_FAIL;
}

// For calls whose line can be logged before the real call is made, which is every class except
// open.
static enum verdict decide(enum op_class op, const char* detail) {
    return decide_call(op, detail, NULL);
}

// Ends the process after an *-after call, or stops it until it is
// continued (stop-after); passes the result through otherwise.
static long finish(enum verdict verdict, long result) {
    if (verdict == V_END_AFTER && state.action == ACT_STOP_AFTER) {
        // The program resumes here after SIGCONT as if nothing had happened, with the result and
        // errno of the call it was stopped after.
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
        return result;
    }
    if (verdict == V_END_AFTER) {
        end_process();
    }
    return result;
}

static const char* fd_detail(char* buffer, size_t size, int fd) {
    snprintf(buffer, size, "fd=%d", fd);
    return buffer;
}

// Shows the count the program asked for, not the amount transferred. A short write of 100 bytes is
// therefore logged with count=100 although only 50 are passed on.
static const char* io_detail(char* buffer, size_t size, int fd, size_t count) {
    snprintf(buffer, size, "fd=%d count=%zu", fd, count);
    return buffer;
}

// Joins both paths as the program gave them. Relative paths are not resolved, and the directory
// descriptors of linkat or renameat do not appear. snprintf cuts off whatever exceeds the buffer.
static const char* two_paths(char* buffer, size_t size, const char* from, const char* to) {
    snprintf(buffer, size, "%s %s", from, to);
    return buffer;
}

// ---------------------------------------------------------------------------
// open family

static int wants_mode(int flags) {
    // O_TMPFILE is made of several bits and includes O_DIRECTORY, so all of them must be present;
    // a plain test for nonzero would also match an ordinary directory open.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int is_terminal_path(const char* path) {
    // Compares the exact string only, so another spelling of the same device is counted like any
    // other path.
    return path != NULL && strcmp(path, "/dev/tty") == 0;
}

// Common part of every open: counts it (unless it is the terminal) and
// decides; the line waits for the descriptor.
static enum verdict decide_open(const char* path, struct pending_line* line) {
    // Cleared first so that log_open can recognise an uncounted terminal open and write nothing
    // for it.
    line->detail = NULL;
    if (is_terminal_path(path)) {
        return V_PASS;
    }
    return decide_call(OP_OPEN, path != NULL ? path : "(null)", line);
}

// Logs the open with the descriptor it returned, -1 when it failed.
static void log_open(const struct pending_line* line, int fd) {
    if (line->detail == NULL) {
        return;
    }
    char result[32];
    snprintf(result, sizeof result, "fd=%d", fd);
    log_call(line->op, line->index, line->detail, result, line->faulted);
}

// A macro, because real_call must be evaluated only after the decision and the return must leave
// the wrapper itself. It expects a variable named path in the wrapper. The line is logged before
// finish, since finish may end or stop the process and the line would then be lost or late.
#define OPEN_BODY(real_call, raw_call)                                                             \
    do {                                                                                           \
        if (raw()) {                                                                               \
            return (int)(raw_call);                                                                \
        }                                                                                          \
        struct pending_line line;                                                                  \
        enum verdict verdict = decide_open(path, &line);                                           \
        if (verdict == V_FAIL) {                                                                   \
            log_open(&line, -1);                                                                   \
            return -1;                                                                             \
        }                                                                                          \
        int result = (real_call);                                                                  \
        log_open(&line, result);                                                                   \
        return (int)finish(verdict, result);                                                       \
    } while (0)

// The caller passes a mode only when the flags call for one, and reading a variadic argument that
// is not there is undefined. The value is fetched as unsigned int, the type in which it is passed.
static mode_t mode_argument(int flags, va_list* arguments) {
    if (!wants_mode(flags)) {
        return 0;
    }
    return (mode_t)va_arg(*arguments, unsigned int);
}

EXPORT int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, &arguments);
    va_end(arguments);
    OPEN_BODY(real.open(path, flags, mode), syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

EXPORT int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, &arguments);
    va_end(arguments);
    // The 64-bit variant is used where libc has it and plain open otherwise; either way the call
    // counts in the same open class.
    OPEN_BODY(real.open64 != NULL ? real.open64(path, flags, mode) : real.open(path, flags, mode),
              syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, &arguments);
    va_end(arguments);
    OPEN_BODY(real.openat(dirfd, path, flags, mode), syscall(SYS_openat, dirfd, path, flags, mode));
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, &arguments);
    va_end(arguments);
    OPEN_BODY(real.openat64 != NULL ? real.openat64(dirfd, path, flags, mode)
                                    : real.openat(dirfd, path, flags, mode),
              syscall(SYS_openat, dirfd, path, flags, mode));
}

// The fortified entry points take no mode, so there is no argument list to read. Calling libc's
// own version keeps its check of the flags.
EXPORT int __open_2(const char* path, int flags) {
    OPEN_BODY(real.open_2 != NULL ? real.open_2(path, flags) : real.open(path, flags),
              syscall(SYS_openat, AT_FDCWD, path, flags));
}

EXPORT int __open64_2(const char* path, int flags) {
    OPEN_BODY(real.open64_2 != NULL ? real.open64_2(path, flags) : real.open(path, flags),
              syscall(SYS_openat, AT_FDCWD, path, flags));
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    OPEN_BODY(real.openat_2 != NULL ? real.openat_2(dirfd, path, flags)
                                    : real.openat(dirfd, path, flags),
              syscall(SYS_openat, dirfd, path, flags));
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    OPEN_BODY(real.openat64_2 != NULL ? real.openat64_2(dirfd, path, flags)
                                      : real.openat(dirfd, path, flags),
              syscall(SYS_openat, dirfd, path, flags));
}

// The direct kernel path spells out the flags creat stands for, and the call counts as an open
// because it also yields a new descriptor.
EXPORT int creat(const char* path, mode_t mode) {
    OPEN_BODY(real.creat(path, mode),
              syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode));
}

EXPORT int creat64(const char* path, mode_t mode) {
    OPEN_BODY(real.creat64 != NULL ? real.creat64(path, mode) : real.creat(path, mode),
              syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode));
}

// ---------------------------------------------------------------------------
// fd and path calls

// The body of a wrapper: straight to the kernel before init, then the
// decision; a failure returns fail_value (errno set), anything else makes the
// real call (which may use the wrapper's `verdict`) and ends the process
// after it where asked.
#define CALL_BODY(type, raw_call, decision, fail_value, real_call)                                 \
    do {                                                                                           \
        if (raw()) {                                                                               \
            return (type)(raw_call);                                                               \
        }                                                                                          \
        enum verdict verdict = (decision);                                                         \
        if (verdict == V_FAIL) {                                                                   \
            return (fail_value);                                                                   \
        }                                                                                          \
        return (type)finish(verdict, (long)(real_call));                                           \
    } while (0)

// An fd call on anything but a counted file passes uncounted.
static enum verdict decide_fd(enum op_class op, int fd, const char* detail) {
    return counted_fd(fd) ? decide(op, detail) : V_PASS;
}

// How much a write (or a copy) writes: half of it when it is the short one.
static size_t write_amount(enum verdict verdict, size_t count) {
    if (state.short_write && (verdict == V_SHORT || verdict == V_END_AFTER) && count > 1) {
        return count / 2;
    }
    return count;
}

// Linux releases the fd even when close reports an error, so the failing
// close still closes.
static int close_failing(int fd) {
    // decide_call has already stored the injected error, and the real close could overwrite it, so
    // it is kept and put back.
    int error = errno;
    real.close(fd);
    errno = error;
    return -1;
}

EXPORT ssize_t read(int fd, void* buffer, size_t count) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_read, fd, buffer, count),
              decide_fd(OP_READ, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.read(fd, buffer, count));
}

// Counted together with read, pread and their variants in one read class, so the nth read is the
// same whichever entry point the program was compiled to use. The buffer size goes on to libc for
// its overflow check.
EXPORT ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_read, fd, buffer, count),
              decide_fd(OP_READ, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.read_chk(fd, buffer, count, buffer_size));
}

EXPORT ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_pread64, fd, buffer, count, offset),
              decide_fd(OP_READ, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.pread(fd, buffer, count, offset));
}

// The offset is not part of the log detail, so positioned and sequential reads produce the same
// kind of line.
EXPORT ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_pread64, fd, buffer, count, offset),
              decide_fd(OP_READ, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.pread64 != NULL ? real.pread64(fd, buffer, count, offset)
                                   : real.pread(fd, buffer, count, (off_t)offset));
}

EXPORT ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t buffer_size) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_pread64, fd, buffer, count, offset),
              decide_fd(OP_READ, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.pread_chk != NULL ? real.pread_chk(fd, buffer, count, offset, buffer_size)
                                     : real.pread(fd, buffer, count, offset));
}

EXPORT ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset,
                             size_t buffer_size) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_pread64, fd, buffer, count, offset),
              decide_fd(OP_READ, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.pread64_chk != NULL ? real.pread64_chk(fd, buffer, count, offset, buffer_size)
                                       : real.pread(fd, buffer, count, (off_t)offset));
}

// The chosen short write really stores its first half, and the smaller count is returned. The
// program is expected to continue with the rest, and that next write gets an index of its own.
EXPORT ssize_t write(int fd, const void* buffer, size_t count) {
    char detail[64];
    CALL_BODY(ssize_t, syscall(SYS_write, fd, buffer, count),
              decide_fd(OP_WRITE, fd, io_detail(detail, sizeof detail, fd, count)), -1,
              real.write(fd, buffer, write_amount(verdict, count)));
}

// A copy inside the kernel is counted as a call on the file it writes to.
static const char* copy_detail(char* buffer, size_t size, int to, size_t count, int from) {
    snprintf(buffer, size, "fd=%d count=%zu from=%d", to, count, from);
    return buffer;
}

// Where libc has no copy_file_range the system call is made directly, so the class can still be
// counted and faulted.
static ssize_t real_copy(int from, off64_t* from_offset, int to, off64_t* to_offset, size_t count,
                         unsigned flags) {
    if (real.copy_file_range == NULL) {
        return syscall(SYS_copy_file_range, from, from_offset, to, to_offset, count, flags);
    }
    return real.copy_file_range(from, from_offset, to, to_offset, count, flags);
}

// Only the target descriptor decides whether the copy is counted; the source appears in the detail
// but is not checked. A short copy asks the kernel for half the length, so the offsets advance by
// what was actually copied.
EXPORT ssize_t copy_file_range(int from, off64_t* from_offset, int to, off64_t* to_offset,
                               size_t count, unsigned flags) {
    char detail[96];
    CALL_BODY(ssize_t, syscall(SYS_copy_file_range, from, from_offset, to, to_offset, count, flags),
              decide_fd(OP_COPY, to, copy_detail(detail, sizeof detail, to, count, from)), -1,
              real_copy(from, from_offset, to, to_offset, write_amount(verdict, count), flags));
}

// Shared by fsync and fdatasync, which count in the same classes. The descriptor picks the class:
// a directory goes to dirsync, so a test can fault the sync after a rename apart from the sync of
// the file's data.
static int sync_call(int fd, fd_fn* function, long number) {
    char detail[32];
    CALL_BODY(int, syscall(number, fd),
              decide_fd(is_directory_fd(fd) ? OP_DIRSYNC : OP_FSYNC, fd,
                        fd_detail(detail, sizeof detail, fd)),
              -1, function(fd));
}

EXPORT int fsync(int fd) {
    return sync_call(fd, real.fsync, SYS_fsync);
}

EXPORT int fdatasync(int fd) {
    return sync_call(fd, real.fdatasync, SYS_fdatasync);
}

// An injected failure still releases the descriptor through close_failing, so the program gets -1
// although the number is free for reuse. Treating it as still open would risk closing a file
// opened later.
EXPORT int close(int fd) {
    char detail[32];
    CALL_BODY(int, syscall(SYS_close, fd),
              decide_fd(OP_CLOSE, fd, fd_detail(detail, sizeof detail, fd)), close_failing(fd),
              real.close(fd));
}

EXPORT int fchmod(int fd, mode_t mode) {
    char detail[32];
    CALL_BODY(int, syscall(SYS_fchmod, fd, mode),
              decide_fd(OP_FCHMOD, fd, fd_detail(detail, sizeof detail, fd)), -1,
              real.fchmod(fd, mode));
}

// Path calls use decide directly, because there is no descriptor to classify. The fallback linkat
// with AT_FDCWD and no flags does the same as link.
EXPORT int link(const char* from, const char* to) {
    char detail[2 * PATH_MAX + 2];
    CALL_BODY(int, syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0),
              decide(OP_LINK, two_paths(detail, sizeof detail, from, to)), -1, real.link(from, to));
}

EXPORT int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    char detail[2 * PATH_MAX + 2];
    CALL_BODY(int, syscall(SYS_linkat, fromfd, from, tofd, to, flags),
              decide(OP_LINK, two_paths(detail, sizeof detail, from, to)), -1,
              real.linkat(fromfd, from, tofd, to, flags));
}

EXPORT int rename(const char* from, const char* to) {
    char detail[2 * PATH_MAX + 2];
    CALL_BODY(int, syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to),
              decide(OP_RENAME, two_paths(detail, sizeof detail, from, to)), -1,
              real.rename(from, to));
}

EXPORT int renameat(int fromfd, const char* from, int tofd, const char* to) {
    char detail[2 * PATH_MAX + 2];
    CALL_BODY(int, syscall(SYS_renameat, fromfd, from, tofd, to),
              decide(OP_RENAME, two_paths(detail, sizeof detail, from, to)), -1,
              real.renameat(fromfd, from, tofd, to));
}

EXPORT int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    char detail[2 * PATH_MAX + 2];
    // raw() must come first, since it triggers the setup that fills the table; before that a NULL
    // slot says nothing about what libc offers.
    if (!raw() && real.renameat2 == NULL) {
        return (int)syscall(SYS_renameat2, fromfd, from, tofd, to, flags);
    }
    CALL_BODY(int, syscall(SYS_renameat2, fromfd, from, tofd, to, flags),
              decide(OP_RENAME, two_paths(detail, sizeof detail, from, to)), -1,
              real.renameat2(fromfd, from, tofd, to, flags));
}

EXPORT int unlink(const char* path) {
    CALL_BODY(int, syscall(SYS_unlinkat, AT_FDCWD, path, 0), decide(OP_UNLINK, path), -1,
              real.unlink(path));
}

// Removing a directory with AT_REMOVEDIR goes through here too and counts in the unlink class.
EXPORT int unlinkat(int dirfd, const char* path, int flags) {
    CALL_BODY(int, syscall(SYS_unlinkat, dirfd, path, flags), decide(OP_UNLINK, path), -1,
              real.unlinkat(dirfd, path, flags));
}

EXPORT DIR* opendir(const char* path) {
    // A DIR is an object of the C library that no single system call can create, so there is no
    // direct kernel path here and the call fails with EAGAIN during setup.
    if (raw()) {
        errno = EAGAIN;
        return NULL;
    }
    enum verdict verdict = decide(OP_OPENDIR, path);
    if (verdict == V_FAIL) {
        return NULL;
    }
    DIR* directory = real.opendir(path);
    // Called only for its effect of ending or stopping the process, as finish carries a long and
    // not a pointer. The directory is returned separately, and errno survives a stop.
    finish(verdict, 0);
    return directory;
}
