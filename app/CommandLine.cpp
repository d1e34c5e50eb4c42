/*
 * Sorts the arguments into one result (a file, help, version or an error) and builds the texts for
 * help and version. Parsing never touches the disk; a file name is made absolute only when its
 * opening is queued for the event loop.
 */
#include "CommandLine.h"

#include "component/child/Remote.h"

#include "Main.h"

#include <QTimer>

#include <filesystem>

#ifndef PSV_VERSION
#error "PSV_VERSION must come from the build"
#endif

TCommandLine ParseCommandLine(std::span<const std::string> args) {
    using TKind = TCommandLine::TKind;
    TCommandLine result;
    for (const std::string& arg : args) {
        if (arg == "--")
            break;
        if (arg == "--help")
            return {TKind::Help, {}, {}};
        if (arg == "--version")
            return {TKind::Version, {}, {}};
    }
    // Reached only without a help or version request, so `--bogus --help` gives Help, not an
    // error.
    bool literal = false;
    for (const std::string& arg : args) {
        if (!literal && arg == "--") {
            literal = true;
            continue;
        }
        // A lone "-" or an empty argument passes as a file name.
        if (!literal && arg.size() > 1 && arg[0] == '-')
            return {TKind::Error, {}, "unknown option " + arg};
        if (result.Kind == TKind::Open)
            return {TKind::Error, {}, "only one file can be opened"};
        result = {TKind::Open, arg, {}};
    }
    return result;
}

std::string UsageText() {
    return "Usage: psviewer [FILE]\n"
           "Shows the pages of a PostScript file.\n"
           "\n"
           "  FILE       open FILE at start, as \"Open File\" does\n"
           "  --help     show this help and exit\n"
           "  --version  show the version and exit\n";
}

std::string VersionText() {
    return std::string("psviewer ") + PSV_VERSION + "\n" + ConfinementText();
}

std::string ConfinementText() {
    return "The interpreter runs in a process of its own, confined by: " +
           interp::ConfinementSummary() + "\n";
}

std::string AbsoluteFileName(const std::string& name) {
    if (name.empty())
        return name;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(name, error);
    // Works on the text alone: `/a/b/../c.ps` becomes `/a/c.ps`.
    return error ? name : path.lexically_normal().string();
}

// The capture resolves the name now, not when the timer fires. With the window as context, the
// call is dropped if the window is destroyed first.
void OpenAtStart(TF_Main& mainWindow, const std::string& name) {
    // The run processes window messages between pages, so it belongs inside the event loop.
    QTimer::singleShot(0, &mainWindow, [window = &mainWindow, file = AbsoluteFileName(name)] {
        window->OpenFile(file);
    });
}
