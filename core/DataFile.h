#pragma once

// Helpers every data store shares: reading and atomically replacing its file,
// the pretty UTF-8 JSON with byte-order mark of data files, and the compact
// pure-ASCII JSON of HTTP answers.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace qv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

class EDataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Whole file as bytes; throws EDataFileError when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& APath);
// Drops a leading UTF-8 byte-order mark.
std::string StripBom(std::string AText);

// Writes AText to ATempPath, flushes it to disk and renames it over ATarget,
// then syncs the folder: a crash leaves the old or the new file, never none.
// Missing folders are created. ASecret creates the file readable by its owner
// only. Throws EDataFileError on failure (the temporary file is removed).
void ReplaceDataFile(const std::filesystem::path& ATarget, const std::filesystem::path& ATempPath,
                     const std::string& AText, bool ASecret = false);

// Data-file text: byte-order mark + JSON pretty-printed with two spaces.
std::string DataFileText(const ordered_json& ADoc);
// Arrays and objects nested deeper than this make a data file unreadable: a
// hand-made or damaged file must not exhaust the stack of whoever walks it.
inline constexpr int kMaxDataFileDepth = 64;

// Parses a data file's text (byte-order mark optional). Returns a discarded
// value (is_discarded()) when the text is not JSON or nests too deeply;
// AError (may be null) then says why, with line and column.
ordered_json ParseDataFileText(const std::string& AText, std::string* AError = nullptr);

// Copies a data file that could not be read to "<file>.bad-YYYYMMDD-HHMMSS"
// beside it, so that a later save over it never loses the owner's text. One
// copy per version of the file; returns the copy's path, "" when none was made.
std::string KeepBadCopy(const std::filesystem::path& AFile);

// Trouble with a data file: written to stderr at once and handed to the
// reporter (the server puts it in its log). Before a reporter is set, texts
// wait and the reporter gets them when it is set.
void ReportDataFileProblem(const std::string& AText);
void SetDataFileReporter(std::function<void(const std::string&)> AReporter);

// Compact JSON where every character below U+0020 or above U+007F is a \u
// escape, so the answer is pure ASCII whatever the client's decoder.
std::string AsciiJson(const ordered_json& AValue);
std::string AsciiJson(const json& AValue);

// Temporary files of data-file saves ("<name>.json.<...>.tmp") that a crash
// left in AFolder and that nobody has written for a minute; returns how many
// were removed. Copies kept aside (".bad-...") are never touched.
int RemoveStaleSideFiles(const std::filesystem::path& AFolder);

// Last-write time of a file in nanoseconds since the epoch; 0 when missing.
long long FileStamp(const std::filesystem::path& APath);

}  // namespace qv
