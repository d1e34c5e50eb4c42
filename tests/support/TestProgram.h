#pragma once
// Tests of what outlives a program that dies: this test program started again for one test,
// which tells its processes through a pipe and ends without a word.
#include <string>
#include <vector>

namespace testsupport {

// Runs this test program again for the one test `test` (a gtest filter), with the environment
// variable `variable` naming the write end of a pipe; answers the process ids the program
// wrote into it (each an int), once the program has ended.
std::vector<int> PidsFromTestProgram(const std::string& test, const std::string& variable);

// True once process `pid` has ended, or when it was gone already; waits at most a minute, so
// that a failure does not hang the suite.
bool Ends(int pid);

} // namespace testsupport
