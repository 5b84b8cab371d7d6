#include "pseudo_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::string failed(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

bool closeOnce(int& fd) {
    if (fd < 0) {
        return true;
    }
    int closed = close(fd);
    fd = -1;
    return closed == 0;
}

} // namespace

PseudoTerminal::PseudoTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        problem = failed("posix_openpt");
        return;
    }
    if (grantpt(master) != 0) {
        problem = failed("grantpt");
        return;
    }
    if (unlockpt(master) != 0) {
        problem = failed("unlockpt");
        return;
    }
    const char* name = ptsname(master);
    if (name == nullptr) {
        problem = failed("ptsname");
        return;
    }
    slaveName = name;
    slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        problem = failed(name);
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (slave >= 0) {
        tcflow(slave, TCOON);
    }
    closeSlave();
    closeMaster();
}

bool PseudoTerminal::makeRaw() const {
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    return tcsetattr(slave, TCSANOW, &settings) == 0;
}

bool PseudoTerminal::setSize(int columns, int rows) const {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    return ioctl(master, TIOCSWINSZ, &size) == 0;
}

bool PseudoTerminal::suspendOutput() const {
    return tcflow(slave, TCOOFF) == 0;
}

bool PseudoTerminal::resumeOutput() const {
    return tcflow(slave, TCOON) == 0;
}

bool PseudoTerminal::type(const std::string& keys) const {
    return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool PseudoTerminal::readSome(std::string& into, std::chrono::milliseconds wait) const {
    pollfd readable{master, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(wait.count())) <= 0 ||
        (readable.revents & POLLIN) == 0) {
        return false;
    }
    char buffer[4096];
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void PseudoTerminal::readFor(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        readSome(shown, std::chrono::milliseconds(20));
    }
}

bool PseudoTerminal::readUntil(const std::string& text, std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (shown.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        readSome(shown, std::chrono::milliseconds(20));
    }
    return true;
}

bool PseudoTerminal::readUntilEnded(pid_t child, std::string& into, int& status,
                                    std::chrono::milliseconds idle) const {
    // The time that nothing came is counted on the clock: once the child
    // has let go of the terminal, a read answers at once (a hang-up), and
    // the child may take a while yet to end.
    constexpr std::chrono::milliseconds poll(10);
    bool ended = false;
    std::chrono::steady_clock::duration waited(0);
    while (waited < idle) {
        auto asked = std::chrono::steady_clock::now();
        if (readSome(into, poll)) {
            continue;
        }
        if (ended) {
            return true; // the child is gone and nothing more is waiting
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            continue;
        }
        auto answered = std::chrono::steady_clock::now();
        if (answered - asked < poll) {
            std::this_thread::sleep_for(poll - (answered - asked));
        }
        waited += std::chrono::steady_clock::now() - asked;
    }
    if (ended) {
        return true;
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

bool PseudoTerminal::closeMaster() {
    return closeOnce(master);
}

bool PseudoTerminal::closeSlave() {
    return closeOnce(slave);
}
