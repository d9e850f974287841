/*
 * Reads finished archives through outside programs, so the code that wrote an archive is not also
 * its judge. ReadZip runs a Python script and turns its JSON output into a TZipListing that tests
 * search with Find and Names; the other two checks run command-line tools and reduce them to a yes
 * or a failure text. Paths pass through ShellQuote before they enter a shell command. Sha256Hex
 * gives tests a value to compare with an entry's Sha256.
 */
#include "tests/support/ZipTools.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/support/MediaTools.h"

namespace qv::test {

namespace {

// Takes the archive path and the mode word as arguments. An exception ends up in "error" with "ok"
// left false, so the caller still gets one JSON object to parse.
constexpr const char* kReader = R"PY(
import hashlib, json, sys, zipfile
out = {"ok": False, "error": "", "entries": []}
try:
    content = sys.argv[2] == "content"
    with zipfile.ZipFile(sys.argv[1]) as z:
        bad = z.testzip() if content else None
        for i in z.infolist():
            h = hashlib.sha256()
            if content:
                with z.open(i) as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
            out["entries"].append({"name": i.filename, "flags": i.flag_bits, "method": i.compress_type,
                                   "size": i.file_size, "sha256": h.hexdigest() if content else "",
                                   "time": "%04d-%02d-%02dT%02d:%02d:%02d" % i.date_time})
        out["ok"] = bad is None
        if bad is not None:
            out["error"] = "bad CRC: " + bad
except Exception as e:
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

// Captures standard output alone and drops the exit status. Callers therefore add "2>&1" for error
// text and echo the status where they need it. A failed popen gives an empty string.
std::string RunCapture(const std::string& ACommandLine) {
  std::string out;
  FILE* p = ::popen(ACommandLine.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

// The pointer leads into Entries, so it is good only while that vector lives unchanged. With
// duplicate names the first entry wins.
const TZipEntry* TZipListing::Find(const std::string& AName) const {
  for (const auto& e : Entries)
    if (e.Name == AName) return &e;
  return nullptr;
}

std::vector<std::string> TZipListing::Names() const {
  std::vector<std::string> names;
  for (const auto& e : Entries) names.push_back(e.Name);
  return names;
}

TZipListing ReadZip(const std::filesystem::path& AZip, bool AContent) {
  TZipListing result;
  const std::string text = RunCapture("python3 -c " + ShellQuote(kReader) + " " + ShellQuote(AZip) +
                                      (AContent ? " content" : " names") + " 2>&1");
  // With exceptions switched off, text that is not JSON becomes a discarded value, which is not an
  // object. A missing python3 thus ends in Error with the shell's own message.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    result.Error = "reader failed: " + text;
    return result;
  }
  result.Ok = doc.value("ok", false);
  result.Error = doc.value("error", "");
  for (const auto& e : doc["entries"])
    result.Entries.push_back({e["name"], e["flags"], e["method"], e["size"], e["sha256"], e["time"]});
  return result;
}

bool UnzipTestOk(const std::filesystem::path& AZip) {
  return RunQuiet("unzip -t -qq " + ShellQuote(AZip));
}

std::string OtherReadersFailure(const std::filesystem::path& AZip, std::size_t AEntries) {
  const std::string quoted = ShellQuote(AZip);
  const std::string seven = RunCapture("7z t -bd " + quoted + " 2>&1; echo \"exit=$?\"");
  if (seven.find("Everything is Ok") == std::string::npos || seven.find("exit=0") == std::string::npos ||
      seven.find("Warnings") != std::string::npos)
    return "7z t: " + seven;
  const std::string listing = RunCapture("bsdtar -tvf " + quoted + " 2>&1; echo \"exit=$?\"");
  std::size_t lines = 0;
  for (char c : listing) lines += c == '\n';
  // The echoed status adds one line to the listing: 3 entries must give 4 lines. Anything a reader
  // prints besides the entries breaks the count as well.
  if (listing.find("exit=0") == std::string::npos || lines != AEntries + 1) return "bsdtar -tvf: " + listing;
  return "";
}

std::string Sha256Hex(const std::string& ABytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(ABytes.data(), ABytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xaf gives "a", then "f".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace qv::test
