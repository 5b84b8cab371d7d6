#include "store_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void removeTree(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* directory = opendir(path.c_str())) {
            while (const dirent* entry = readdir(directory)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            closedir(directory);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

void put16(std::string& bytes, std::size_t offset, int value) {
    auto bits = static_cast<std::uint16_t>(value);
    bytes[offset] = static_cast<char>(bits & 0xFF);
    bytes[offset + 1] = static_cast<char>(bits >> 8);
}

} // namespace

TempStore::TempStore() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lotager-test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name.data();
}

TempStore::~TempStore() {
    removeTree(path_);
}

void TempStore::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + name);
    }
}

std::string TempStore::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + name);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempStore::exists(const std::string& name) const {
    struct stat status {};
    return lstat(file(name).c_str(), &status) == 0;
}

std::vector<std::string> TempStore::names() const {
    std::vector<std::string> result;
    if (DIR* directory = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                result.push_back(name);
            }
        }
        closedir(directory);
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::string itemRecord(const Item& item) {
    std::string bytes(304, item.fill);
    put16(bytes, 0, item.month);
    put16(bytes, 2, item.day);
    put16(bytes, 4, item.year);
    put16(bytes, 282, item.pack);
    put16(bytes, 284, item.sold);
    put16(bytes, 286, item.permanent);
    return bytes;
}

std::string storeHeader(int itemCount, int soldCount, int packCount) {
    std::string bytes(94, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(0xA0 + i); // the store's own bytes
    }
    put16(bytes, 2, itemCount);
    put16(bytes, 4, soldCount);
    put16(bytes, 6, packCount);
    return bytes;
}

std::int16_t headerCounter(const std::string& header, int offset) {
    auto low = static_cast<unsigned char>(header.at(static_cast<std::size_t>(offset)));
    auto high = static_cast<unsigned char>(header.at(static_cast<std::size_t>(offset) + 1));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

Item itemDaysAgo(int daysAgo) {
    std::time_t now = std::time(nullptr);
    std::tm date{};
    localtime_r(&now, &date);
    date.tm_mday -= daysAgo;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    std::mktime(&date);
    Item item;
    item.month = date.tm_mon + 1;
    item.day = date.tm_mday;
    item.year = date.tm_year;
    return item;
}

std::vector<char*> execList(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (std::string& entry : strings) {
        list.push_back(entry.data());
    }
    list.push_back(nullptr);
    return list;
}

pid_t startLotager(const std::string& dir, const std::vector<std::string>& arguments,
                   const RunOptions& options, const std::string& outPath,
                   const std::string& errPath, unsigned alarmSeconds) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::string preload = options.preload;
    if (options.fakeTime) {
        preload = std::string(faketimeLibrary()) + (preload.empty() ? "" : " " + preload);
        environment.emplace_back("FAKETIME_NO_CACHE=1");
    }
    if (!preload.empty()) {
        environment.push_back("LD_PRELOAD=" + preload);
    }
    for (const std::string& entry : options.environment) {
        environment.push_back(entry);
    }
    std::vector<char*> envp = execList(environment);

    std::vector<std::string> argumentCopy;
    argumentCopy.emplace_back("lotager");
    argumentCopy.insert(argumentCopy.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = execList(argumentCopy);

    pid_t child = fork();
    if (child == 0) {
        // A session of its own: no controlling terminal, so the screen goes
        // to standard error.
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (setsid() < 0 || in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        if (alarmSeconds != 0) {
            alarm(alarmSeconds);
        }
        execve(lotagerPath(), argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

RunResult runLotager(const std::string& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options) {
    TempStore capture;
    std::string outPath = capture.file("stdout");
    std::string errPath = capture.file("stderr");
    // A hung run ends by the alarm, with 128 + SIGALRM, instead of blocking
    // the test.
    pid_t child = startLotager(dir, arguments, options, outPath, errPath, 120);
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    int outFd = open(outPath.c_str(), O_RDONLY);
    int errFd = open(errPath.c_str(), O_RDONLY);
    result.out = readAll(outFd);
    result.err = readAll(errFd);
    close(outFd);
    close(errFd);
    return result;
}

const char* lotagerPath() {
    return LOTAGER_PATH;
}
const char* mkstorePath() {
    return MKSTORE_PATH;
}
const char* faketimeLibrary() {
    return FAKETIME_LIBRARY;
}
const char* faultInjectPreload() {
    return FAULTINJECT_PRELOAD;
}
