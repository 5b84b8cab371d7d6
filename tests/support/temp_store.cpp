// The test side's files as both systems have them: temporary names, and
// the store's files by name (each system's file, temp_store_posix.cpp and
// temp_store_windows.cpp, makes and reads them).
#include "temp_store.h"

#include <algorithm>

bool isTemporaryName(const std::string& name) {
    if (name.size() < 8 || name.compare(name.size() - 4, 4, ".$$$") != 0) {
        return false;
    }
    const std::size_t digitsEnd = name.size() - 4;
    const char upper[] = "TMP";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = name[i];
        if (c != upper[i] && c != upper[i] - 'A' + 'a') {
            return false;
        }
    }
    for (std::size_t i = 3; i < digitsEnd; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> temporaryNames(const std::string& dir) {
    std::vector<std::string> names = directoryNames(dir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return !isTemporaryName(name); }),
                names.end());
    return names;
}

TempStore::TempStore() : TempStore(temporaryBase()) {}

std::string TempStore::file(const std::string& name) const {
    return pathIn(path_, name);
}

void TempStore::write(const std::string& name, const std::string& bytes) const {
    EXPECT_TRUE(writeFile(file(name), bytes)) << "cannot write " << name;
}

std::string TempStore::read(const std::string& name) const {
    std::optional<std::string> bytes = readFile(file(name));
    EXPECT_TRUE(bytes.has_value()) << "cannot read " << name;
    return bytes.value_or("");
}

bool TempStore::exists(const std::string& name) const {
    return pathExists(file(name));
}

std::vector<std::string> TempStore::names() const {
    return directoryNames(path_);
}

void TempStore::clear() const {
    for (const std::string& name : names()) {
        removeTree(file(name));
    }
    EXPECT_EQ(names(), std::vector<std::string>{}) << "left in " << path_;
}
