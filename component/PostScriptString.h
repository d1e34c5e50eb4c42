#pragma once
// A text as a PostScript string literal, for names handed to the library in a program it
// runs: parentheses and backslashes escaped, every other byte as it is.
#include <string>
#include <string_view>

inline std::string PostScriptString(std::string_view text) {
    std::string out = "(";
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}
