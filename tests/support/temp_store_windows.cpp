// The test side's files on Windows (temp_store.h): the same helpers as on
// POSIX, over Win32's wide calls. Paths are UTF-8 strings; a directory for
// a store goes under Windows' own temporary directory (GetTempPathW).
#include "temp_store.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <io.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

std::wstring widened(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size - 1));
    return wide;
}

std::string narrowed(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(size - 1));
    return narrow;
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle of the entry itself (a directory too), never of what a reparse
// point leads to.
HANDLE openEntry(const std::string& path, DWORD access) {
    return CreateFileW(widened(path).c_str(), access, shareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// 9 September 2001, 01:46:40 UTC (10^9 seconds after 1970), as a FILETIME.
FILETIME longAgo() {
    const std::uint64_t ticks = (std::uint64_t{1000000000} + 11644473600ULL) * 10000000ULL;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

bool dateLongAgo(const std::string& path) {
    HANDLE entry = openEntry(path, FILE_WRITE_ATTRIBUTES);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    const FILETIME time = longAgo();
    bool dated = SetFileTime(entry, nullptr, &time, &time) != 0;
    return CloseHandle(entry) != 0 && dated;
}

// The directories that InDirectory objects are to go back to, innermost last.
std::vector<std::wstring>& directoriesToGoBackTo() {
    static std::vector<std::wstring> directories;
    return directories;
}

} // namespace

std::string pathIn(const std::string& dir, const std::string& name) {
    std::string path = dir;
    path.append("\\").append(name);
    return path;
}

void removeTree(const std::string& path) {
    std::wstring wide = widened(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(wide.c_str());
        return;
    }
    for (const std::string& name : directoryNames(path)) {
        removeTree(pathIn(path, name));
    }
    RemoveDirectoryW(wide.c_str());
}

// Where temporary directories go: Windows' own, without its last separator.
std::string temporaryBase() {
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("GetTempPathW failed");
    }
    std::string under = narrowed(base);
    while (!under.empty() && (under.back() == '\\' || under.back() == '/')) {
        under.pop_back();
    }
    return under;
}

std::optional<std::string> readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        int got = _read(fd, buffer, sizeof buffer);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> readFile(const std::string& path) {
    HANDLE file = CreateFileW(widened(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, got);
    }
    if (!CloseHandle(file) || failed) {
        return std::nullopt;
    }
    return bytes;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1U << 30);
        int written = _write(fd, bytes.data() + done, static_cast<unsigned>(piece));
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(widened(path).c_str(), GENERIC_WRITE, shareAll, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::size_t done = 0;
    bool written = true;
    while (written && done < bytes.size()) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
        DWORD put = 0;
        written = WriteFile(file, bytes.data() + done, piece, &put, nullptr) != 0 && put > 0;
        done += put;
    }
    return CloseHandle(file) != 0 && written;
}

bool pathExists(const std::string& path) {
    return GetFileAttributesW(widened(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> directoryNames(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(widened(pathIn(dir, "*")).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::string name = narrowed(entry.cFileName);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

Snapshot snapshot(const std::string& dir) {
    Snapshot entries;
    for (const std::string& name : directoryNames(dir)) {
        std::string path = pathIn(dir, name);
        HANDLE entry = openEntry(path, 0);
        BY_HANDLE_FILE_INFORMATION information{};
        if (entry == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(entry, &information)) {
            ADD_FAILURE() << "cannot look at " << path;
            if (entry != INVALID_HANDLE_VALUE) {
                CloseHandle(entry);
            }
            continue;
        }
        CloseHandle(entry);
        EntryState state;
        bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        state.type = directory ? S_IFDIR : S_IFREG;
        if (!directory) {
            state.bytes = readFile(path).value_or("(unreadable)");
        }
        state.inode = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
        const FILETIME& written = information.ftLastWriteTime;
        state.modified = static_cast<std::int64_t>(
            ((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime) * 100);
        entries[name] = state;
    }
    return entries;
}

void ageEntries(const std::string& dir) {
    for (const std::string& name : directoryNames(dir)) {
        EXPECT_TRUE(dateLongAgo(pathIn(dir, name))) << name;
    }
}

TempStore::TempStore(const std::string& under) {
    // A name nobody else has: the process and a counter, tried until one
    // is free.
    static unsigned counter = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        std::string path = under + "\\lotager-test." + std::to_string(GetCurrentProcessId()) + "." +
                           std::to_string(++counter);
        if (CreateDirectoryW(widened(path).c_str(), nullptr)) {
            path_ = path;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    throw std::runtime_error("CreateDirectoryW under " + under + " failed: error " +
                             std::to_string(GetLastError()));
}

TempStore::~TempStore() {
    if (!path_.empty()) {
        removeTree(path_);
    }
}

InDirectory::InDirectory(const std::string& dir) {
    wchar_t current[MAX_PATH + 1];
    DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, current);
    if (length == 0 || length > MAX_PATH) {
        ADD_FAILURE() << "the current directory: error " << GetLastError();
        return;
    }
    if (!SetCurrentDirectoryW(widened(dir).c_str())) {
        ADD_FAILURE() << "entering " << dir << ": error " << GetLastError();
        return;
    }
    std::vector<std::wstring>& directories = directoriesToGoBackTo();
    previous_ = static_cast<int>(directories.size());
    directories.emplace_back(current);
}

InDirectory::~InDirectory() {
    if (previous_ < 0) {
        return;
    }
    std::vector<std::wstring>& directories = directoriesToGoBackTo();
    EXPECT_TRUE(SetCurrentDirectoryW(directories[static_cast<std::size_t>(previous_)].c_str()))
        << "going back: error " << GetLastError();
    directories.resize(static_cast<std::size_t>(previous_));
}

void ageStore(const TempStore& store) {
    ageEntries(store.path());
    EXPECT_TRUE(dateLongAgo(store.path()));
}
