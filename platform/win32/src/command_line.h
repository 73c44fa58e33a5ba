#pragma once
// Windows command lines: how a line splits into a program word and arguments,
// and how arguments are quoted back into a line.
#include <string>
#include <vector>

namespace halvern::win32 {

// The words of a command line. The first (the program) ends at the first blank
// or tab, or, when it begins with a double quote, at the next double quote;
// backslashes in it are plain characters. The arguments after it follow the
// C runtime's rules: blanks and tabs separate outside quotes; 2n backslashes
// before a double quote give n backslashes and the quote opens or closes a
// quoted part, 2n + 1 give n backslashes and a literal quote; inside a quoted
// part two double quotes give one literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const char* line);

// One word quoted so that SplitCommandLine gives it back (the program word when
// first is set).
std::string QuoteArgument(const std::string& word, bool first);

}  // namespace halvern::win32
