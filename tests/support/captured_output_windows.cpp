// Standard output captured on Windows (captured_output.h): the process's
// standard output handle set to a file that goes when it is closed.
#include "captured_output.h"

#include <gtest/gtest.h>

#include <windows.h>

struct CapturedOutput::Files {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE saved = nullptr; // standard output before, until it is put back

    void restore() {
        if (saved != nullptr) {
            EXPECT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, saved)) << GetLastError();
            saved = nullptr;
        }
    }
};

// GetTempFileNameW makes the name unique by creating an empty file under it. On the early return
// file and saved keep their initial values, so restore(), text() and the destructor find nothing
// to put back, read or close.
CapturedOutput::CapturedOutput() : files_(std::make_unique<Files>()) {
    wchar_t directory[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, directory) == 0 ||
        GetTempFileNameW(directory, L"out", 0, path) == 0) {
        ADD_FAILURE() << "no file for standard output: " << GetLastError();
        return;
    }
    // CREATE_ALWAYS, because the file exists already by now; the delete-on-close flag lets the
    // destructor's CloseHandle remove it.
    files_->file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    files_->saved = GetStdHandle(STD_OUTPUT_HANDLE);
    if (files_->file == INVALID_HANDLE_VALUE || !SetStdHandle(STD_OUTPUT_HANDLE, files_->file)) {
        ADD_FAILURE() << "standard output not captured: " << GetLastError();
    }
}

CapturedOutput::~CapturedOutput() {
    files_->restore();
    if (files_->file != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(files_->file)) << GetLastError();
    }
}

std::string CapturedOutput::text() {
    files_->restore();
    std::string text;
    // SetFilePointer returns the new position, so 0 means success here. The move is needed because
    // writes and reads through this handle share one position, which stands after the last byte
    // written.
    if (files_->file == INVALID_HANDLE_VALUE ||
        SetFilePointer(files_->file, 0, nullptr, FILE_BEGIN) != 0) {
        return text;
    }
    char block[256];
    DWORD got = 0;
    while (ReadFile(files_->file, block, sizeof block, &got, nullptr) && got > 0) {
        text.append(block, got);
    }
    return text;
}
