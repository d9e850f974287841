#pragma once

// Fixture makers that run outside tools (ffmpeg, ImageMagick, poppler-utils).

#include <filesystem>
#include <string>

namespace qv::test {

// True when the program is found on PATH.
bool HaveProgram(const std::string& AName);
// Runs a shell command line with its output discarded; true on exit code 0.
bool RunQuiet(const std::string& ACommandLine);
// Single-quotes a path for a shell command line.
std::string ShellQuote(const std::filesystem::path& APath);

}  // namespace qv::test
