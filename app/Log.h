#pragma once
#include <string>

// Appends console text to M_Log of F_Main, starting a new line at every line feed.
void AppendLog(const std::string& Text);
