#pragma once
// The program's command line: one optional file to open at start, plus --help and --version.
#include <span>
#include <string>
#include <string_view>

struct TCommandLine {
    enum class TKind { None, Open, Help, Version, Error };
    TKind Kind = TKind::None;
    std::string File;    // Open: the name as given
    std::string Message; // Error: what was wrong
};

// Reads the arguments after the program name. --help and --version anywhere before "--"
// win over everything else; "--" makes the next argument a file name even if it starts
// with "-".
TCommandLine ParseCommandLine(std::span<const std::string> args);

std::string UsageText();
// The version, and the layers that confine the interpreter's processes on this machine
// (found by starting one).
std::string VersionText();
std::string ConfinementText();

// `name` made absolute against the current directory, as the open-file dialog would give
// it; the render run changes the current directory, so this must happen first.
std::string AbsoluteFileName(const std::string& name);

class TF_Main;
// Opens `name` as a confirmed "Open File" does, once the event loop is running.
void OpenAtStart(TF_Main& mainWindow, const std::string& name);
