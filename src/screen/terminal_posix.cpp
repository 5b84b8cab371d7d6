// The terminal's calls to a POSIX system: the controlling terminal
// (/dev/tty) and its size, the locale and the terminal's environment (TERM,
// NO_COLOR), the writes to it, and the signal of a change of its size.
#include "screen/terminal_posix.h"
#include "screen/terminal_system.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Where the signal handler notes what it was told; set before the
// handler is.
volatile std::sig_atomic_t* windowFlag = nullptr;

void noteWindowChange(int) {
    *windowFlag = 1;
}

int descriptorOf(TerminalHandle handle) {
    return static_cast<int>(handle.system);
}

// Whether the terminal's type takes control sequences: not when TERM calls
// it "dumb" or does not name one.
bool typeTakesSequences() {
    const char* type = std::getenv("TERM");
    return type != nullptr && *type != '\0' && std::strcmp(type, "dumb") != 0;
}

// Colour unless NO_COLOR is set and not empty, as its convention has it.
bool colourWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

// Whether standard output is the controlling terminal itself. The file
// opened as /dev/tty carries the device number of /dev/tty, not that of
// the terminal behind it, so the two files can't be compared by fstat;
// tcgetsid succeeds only on the caller's controlling terminal.
bool stdoutIsControllingTerminal() {
    if (isatty(STDOUT_FILENO) != 1) {
        return false;
    }
    pid_t session = tcgetsid(STDOUT_FILENO);
    return session >= 0 && session == getsid(0);
}

bool localeIsUtf8() {
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return false;
    }
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

} // namespace

TerminalHandle terminalHandleOfDescriptor(int descriptor) {
    TerminalHandle handle;
    handle.system = descriptor;
    handle.open = descriptor >= 0;
    return handle;
}

bool systemOpenTerminal(TerminalHandle& handle, TerminalTraits& traits) {
    if (!typeTakesSequences()) {
        return false;
    }
    // A descriptor of its own: being non-blocking does not reach the
    // standard streams, which share the terminal but not this open file.
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    handle = terminalHandleOfDescriptor(fd);
    traits.colour = colourWanted();
    traits.utf8 = localeIsUtf8();
    traits.stdoutIsTerminal = stdoutIsControllingTerminal();
    return true;
}

bool systemAdoptTerminal(TerminalHandle handle) {
    int fd = descriptorOf(handle);
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool systemTerminalSize(TerminalHandle handle, int& columns, int& rows) {
    winsize size{};
    if (ioctl(descriptorOf(handle), TIOCGWINSZ, &size) != 0) {
        return false;
    }
    columns = size.ws_col;
    rows = size.ws_row;
    return true;
}

SystemWrite systemWriteTerminal(TerminalHandle handle, const char* data, std::size_t length,
                                std::size_t& taken) {
    for (;;) {
        ssize_t written = write(descriptorOf(handle), data, length);
        if (written > 0) {
            taken = static_cast<std::size_t>(written);
            return SystemWrite::taken;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return SystemWrite::full;
        }
        return SystemWrite::failed;
    }
}

bool systemAwaitTerminal(TerminalHandle handle, int milliseconds) {
    pollfd writable{descriptorOf(handle), POLLOUT, 0};
    return poll(&writable, 1, milliseconds) >= 0 || errno == EINTR;
}

bool systemCloseTerminal(TerminalHandle handle) {
    return close(descriptorOf(handle)) == 0;
}

bool systemCatchWindowChanges(volatile std::sig_atomic_t* changed) {
    windowFlag = changed;
    struct sigaction action {};
    action.sa_handler = noteWindowChange;
    action.sa_flags = SA_RESTART;
    return sigemptyset(&action.sa_mask) == 0 && sigaction(SIGWINCH, &action, nullptr) == 0;
}
