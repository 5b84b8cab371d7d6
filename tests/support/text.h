// Text that tests take apart, and the command lines they name in a trace.
#pragma once

#include <string>
#include <vector>

// The lines of a text, each without its '\n'; a last line without one is a
// line too, and a text that ends with '\n' has no empty line after it.
std::vector<std::string> splitLines(const std::string& text);

// A command line of lotager with the arguments, each in single quotes:
// lotager '30' 'SOLD'.
std::string shownCommandLine(const std::vector<std::string>& arguments);
