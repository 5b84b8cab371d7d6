// A fresh directory that a unit test works in while it lives, as the program
// works in the store's directory, and whole-file helpers for the files the
// test puts there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Makes a directory under $TMPDIR (or /tmp) and makes it the current one;
// at its end goes back to the directory that was current before and removes
// the new one with everything in it. A failure on either way is a failure of
// the test.
class TempDirectory {
  public:
    TempDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lotager-unit.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
            return;
        }
        path_ = name.data();
        std::error_code error;
        std::filesystem::path previous = std::filesystem::current_path(error);
        if (error) {
            ADD_FAILURE() << "the current directory: " << error.message();
            return;
        }
        std::filesystem::current_path(path_, error);
        if (error) {
            ADD_FAILURE() << "entering " << path_ << ": " << error.message();
            return;
        }
        previous_ = previous;
    }
    ~TempDirectory() {
        std::error_code error;
        if (!previous_.empty()) {
            std::filesystem::current_path(previous_, error);
            EXPECT_FALSE(error) << "going back to " << previous_ << ": " << error.message();
        }
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, error);
            EXPECT_FALSE(error) << "removing " << path_ << ": " << error.message();
        }
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Whether the directory was made and is the current one.
    bool entered() const { return !previous_.empty(); }

  private:
    std::string path_;
    std::filesystem::path previous_;
};

// A fixture whose every test runs in a TempDirectory of its own.
class InTempDirectory : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(directory_.entered()); }

  private:
    TempDirectory directory_;
};

// Writes the whole file, replacing any old one.
inline void putFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << name;
}

// The whole file; empty when it cannot be read.
inline std::string fileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in the current directory, sorted.
inline std::vector<std::string> directoryEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}
