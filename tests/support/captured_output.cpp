/*
 * Points descriptor 1 at a temporary file. The constructor keeps a duplicate of the old
 * descriptor, and text() and the destructor both put it back through restore(), which sets saved
 * to -1 and so acts only once.
 */
#include "captured_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

struct CapturedOutput::Files {
    std::FILE* file = nullptr;
    int saved = -1; // standard output before, until it is put back

    void restore() {
        if (saved >= 0) {
            EXPECT_GE(dup2(saved, STDOUT_FILENO), 0) << std::strerror(errno);
            EXPECT_EQ(close(saved), 0) << std::strerror(errno);
            saved = -1;
        }
    }
};

CapturedOutput::CapturedOutput() : files_(std::make_unique<Files>()) {
    std::fflush(stdout);
    files_->file = std::tmpfile();
    files_->saved = dup(STDOUT_FILENO);
    // The order matters: standard output is replaced only when a duplicate to put back exists.
    if (files_->file == nullptr || files_->saved < 0 ||
        dup2(fileno(files_->file), STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "standard output not captured: " << std::strerror(errno);
    }
}

CapturedOutput::~CapturedOutput() {
    files_->restore();
    if (files_->file != nullptr) {
        EXPECT_EQ(std::fclose(files_->file), 0);
    }
}

std::string CapturedOutput::text() {
    files_->restore();
    std::string text;
    if (files_->file == nullptr) {
        return text;
    }
    // The duplicated descriptor shares its offset with this stream, so reading would otherwise
    // start after the output.
    std::rewind(files_->file);
    char block[256];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, files_->file)) > 0) {
        text.append(block, got);
    }
    return text;
}
