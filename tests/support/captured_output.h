// The process's standard output, into a file of its own while the object
// lives, for the tests that run the program's functions in-process: what
// they write goes to the test, which reads it back, never to the console.
// Each system's file (captured_output.cpp, captured_output_windows.cpp)
// says how.
#pragma once

#include <memory>
#include <string>

class CapturedOutput {
  public:
    CapturedOutput(); // a failure of the test when the output cannot be taken
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Puts standard output back (once) and gives all that was written.
    std::string text();

  private:
    struct Files; // the file written to, and standard output as it was
    std::unique_ptr<Files> files_;
};
