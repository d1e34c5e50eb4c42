#pragma once
#include <string>

// Appends console text to M_Log of F_Main, starting a new line at every line feed. The
// text is UTF-8 where it is valid UTF-8; any other byte is the Latin-1 character it is.
void AppendLog(const std::string& Text);

// The run whose console text AppendLog received has ended: a character it left
// unfinished is shown now, as the Latin-1 bytes it is, not carried into the next run.
void EndLogRun();
