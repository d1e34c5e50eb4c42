#pragma once
// What the user named, checked before anything opens it for reading: a FIFO would block
// the reader for good, a device such as /dev/zero never ends, and a folder, a loop of links
// or a name too long would otherwise all read as a missing file. And the limits a file
// meets on its way.
#include <string>

// Empty when `name` is a regular file the interpreter's process may read; else the sentence
// that says what it is, naming it as given.
std::string FileProblem(const std::string& name);

// Throws platform::Exception with FileProblem's sentence when there is one.
void CheckDocumentFile(const std::string& name);

// Why a page's memory may be refused under a file size limit; empty without one.
std::string FileSizeLimitNote();

// The message for an interpreter whose start failed with `code`. Under a file size limit
// the likely cause is said: the memory a page is drawn in is a file of its own and counts
// against the limit.
std::string StartFailureMessage(int code);
