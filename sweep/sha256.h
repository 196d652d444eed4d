// SHA-256 (FIPS 180-4) of a file, for naming exactly which build of a
// loaded routine was timed.
#pragma once

#include <string>

// The file's digest as 64 lowercase hex digits, or "" if it cannot be read.
std::string FileSha256(const std::string& path);
