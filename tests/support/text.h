// Text that tests take apart.
#pragma once

#include <string>
#include <vector>

// The lines of a text, each without its '\n'; a last line without one is a
// line too, and a text that ends with '\n' has no empty line after it.
std::vector<std::string> splitLines(const std::string& text);
