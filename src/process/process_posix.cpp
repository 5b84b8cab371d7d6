// The process's calls to a POSIX system: the writes to the standard
// streams (bounded in time by the real-time alarm once a stop has been
// requested), the signals that a run answers, and its start.
#include "process/process_system.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Where the signal handlers note a stop; set before the handlers are.
volatile std::sig_atomic_t* stopFlag = nullptr;

void noteStop(int) {
    *stopFlag = 1;
}

// The alarm's only work is to interrupt the write it was set for.
void interruptWrite(int) {}

// Once a bounded write's time is up, how often the alarm goes on
// interrupting it, in case the write began just after the alarm went off.
constexpr long alarmRepeatMicroseconds = 10000;

int descriptorOf(StandardStream stream) {
    return stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
}

long long microsecondsOf(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

long long microsecondsOf(const timeval& time) {
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

timeval timevalOf(long long microseconds) {
    timeval time{};
    time.tv_sec = static_cast<time_t>(microseconds / 1000000);
    time.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return time;
}

// The real-time alarm, taken for one write and given back after it: the
// process's own alarm and its handler, as they were.
struct BorrowedAlarm {
    struct sigaction action {};
    itimerval timer{};
    timespec taken{};
};

// Sets the alarm to interrupt a write after the given time, and again and
// again after that.
bool borrowAlarm(BorrowedAlarm& alarm, long long microseconds) {
    struct sigaction interrupt {};
    interrupt.sa_handler = interruptWrite; // no SA_RESTART: the write returns
    if (sigemptyset(&interrupt.sa_mask) != 0 || clock_gettime(CLOCK_MONOTONIC, &alarm.taken) != 0 ||
        sigaction(SIGALRM, &interrupt, &alarm.action) != 0) {
        return false;
    }
    itimerval timer{};
    timer.it_value = timevalOf(microseconds);
    timer.it_interval = timevalOf(alarmRepeatMicroseconds);
    if (setitimer(ITIMER_REAL, &timer, &alarm.timer) != 0) {
        int error = errno;
        sigaction(SIGALRM, &alarm.action, nullptr); // what was there stays
        errno = error;
        return false;
    }
    return true;
}

// Stops the alarm, then puts back the handler and the alarm that were set
// before, less the time gone since. Should the alarm not stop, the handler
// stays, so that its next round can't end the process.
void giveBackAlarm(const BorrowedAlarm& alarm) {
    itimerval off{};
    if (setitimer(ITIMER_REAL, &off, nullptr) != 0 ||
        sigaction(SIGALRM, &alarm.action, nullptr) != 0) {
        return;
    }
    long long left = microsecondsOf(alarm.timer.it_value);
    timespec now{};
    if (left == 0 || clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return;
    }
    left -= microsecondsOf(now) - microsecondsOf(alarm.taken);
    itimerval restored = alarm.timer;
    restored.it_value = timevalOf(left > 0 ? left : 1);
    // Nothing better is left to do if it fails: that alarm is lost.
    setitimer(ITIMER_REAL, &restored, nullptr);
}

} // namespace

StreamWrite systemWriteStream(StandardStream stream, const char* data, std::size_t length,
                              std::size_t& taken) {
    ssize_t written = write(descriptorOf(stream), data, length);
    if (written > 0) {
        taken = static_cast<std::size_t>(written);
        return StreamWrite::taken;
    }
    if (written < 0 && errno == EINTR) {
        return StreamWrite::interrupted;
    }
    if (written == 0) {
        errno = EIO;
    }
    return StreamWrite::failed;
}

// For as long as the time lasts, the alarm interrupting a write that blocks
// longer.
bool systemWriteStreamWithin(StandardStream stream, const char* data, std::size_t length,
                             long long microseconds) {
    int fd = descriptorOf(stream);
    BorrowedAlarm alarm;
    timespec start{};
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0 || !borrowAlarm(alarm, microseconds)) {
        return false;
    }
    bool all = true;
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        timespec now{};
        if (written < 0 && errno == EINTR && clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
            microsecondsOf(now) - microsecondsOf(start) < microseconds) {
            continue; // another signal
        }
        if (written == 0) {
            errno = EIO;
        } else if (errno == EINTR) {
            errno = EAGAIN;
        }
        all = false;
        break;
    }
    int error = errno;
    giveBackAlarm(alarm);
    errno = error;
    return all;
}

bool systemCatchStops(volatile std::sig_atomic_t* requested) {
    stopFlag = requested;
    struct sigaction action {};
    action.sa_handler = noteStop;
    if (sigemptyset(&action.sa_mask) != 0) {
        return false;
    }
    const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal : endingSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    return sigemptyset(&ignore.sa_mask) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool systemProcessStart(int argc, char** argv, ProcessArguments& arguments) {
    // The bytes main was given, as they are; TZ is the C library's to read.
    arguments.count = argc;
    arguments.values = argv;
    return true;
}
