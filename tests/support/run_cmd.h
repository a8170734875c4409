// Runs an outside program (a Debian tool or one of ours) for a test.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] (searched on PATH) and waits for it: its exit status, or -1 when
// it could not start; *out holds what it printed on standard output and error
// (only this run's).
int RunCommand(const std::vector<std::string>& argv, std::string* out);
