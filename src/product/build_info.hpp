#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace veraro {

// The build-information record as one line of compact JSON, keys in
// ascending byte order, followed by a line feed.
std::string buildInfoLine();

// Writes the record; false when writing failed.
bool printBuildInfo(std::ostream& out);

// Recognises the one command line "--build-info" (exactly one argument after
// the program name, spelled exactly so). When recognised, prints the record
// and returns the exit code: 0, or 1 when writing failed. Otherwise nullopt.
std::optional<int> handleBuildInfo(const std::vector<std::string>& args, std::ostream& out);

}  // namespace veraro
