// Latency of /api/list over HTTP against the in-process server: a folder
// share of N entries, page 1 of 50 asked for again and again over one
// keep-alive connection.
//
//   listing_bench ENTRIES REQUESTS
//
// Prints one line: entries, requests, median, 90th percentile and minimum in
// milliseconds, and the listing's total. The data directory and the folder
// live in a temporary folder that is removed at the end.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Storage.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace {

size_t Collect(char* AData, size_t ASize, size_t ACount, void* AUser) {
  static_cast<std::string*>(AUser)->append(AData, ASize * ACount);
  return ASize * ACount;
}

void Touch(const fs::path& APath) {
  std::ofstream(APath) << "x";
}

// Every 50th entry a folder with one text file inside; files of the kinds a
// share holds, unknown types among them; Cyrillic and Latin names mixed.
void MakeFolder(const fs::path& ARoot, int AEntries) {
  const char* const kExt[] = {".jpg", ".mp3", ".txt", ".pdf", ".mp4", ".png", ".qqq", ".docx"};
  const char* const kStem[] = {"Фото", "photo", "отчёт", "Report", "песня", "track"};
  fs::create_directories(ARoot);
  for (int i = 0; i < AEntries; ++i) {
    const std::string stem = std::string(kStem[i % 6]) + " " + std::to_string((i * 7919) % 100003);
    if (i % 50 == 0) {
      fs::create_directories(ARoot / ("Папка " + stem));
      Touch(ARoot / ("Папка " + stem) / "readme.txt");
    } else {
      Touch(ARoot / (stem + "-" + std::to_string(i) + kExt[i % 8]));
    }
  }
}

}  // namespace

int main(int AArgc, char** AArgv) {
  if (AArgc < 3) {
    std::fprintf(stderr, "usage: listing_bench ENTRIES REQUESTS\n");
    return 2;
  }
  const int entries = std::atoi(AArgv[1]);
  const int requests = std::max(1, std::atoi(AArgv[2]));
  char tmpl[] = "/tmp/qv-listing-bench-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  qv::SetDataDirectoryOverride((work / "data").string());
  qv::Config().Update([&](qv::TSettings& s) {
    s.Port = 0;
    s.BindAddress = "127.0.0.1";
    s.LogEnabled = false;
  });
  MakeFolder(work / "share", entries);
  const std::string token = qv::Storage().AddShare((work / "share").string(), qv::kPublicGroupId, "").FToken;

  int rc = 0;
  {
    qv::TFileServer server;
    if (!server.Start()) {
      std::fprintf(stderr, "server did not start: %s\n", server.LastError().c_str());
      fs::remove_all(work);
      return 1;
    }
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/api/list?t=" + token + "&page=1&per=50";
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    std::vector<double> times;
    for (int i = -3; i < requests; ++i) {  // three warm-up rounds fill the page cache
      body.clear();
      const auto start = std::chrono::steady_clock::now();
      const CURLcode res = curl_easy_perform(curl);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (res != CURLE_OK || status != 200 || body.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "request failed: %s %ld %s\n", curl_easy_strerror(res), status,
                     body.substr(0, 200).c_str());
        rc = 1;
        break;
      }
      if (i >= 0) times.push_back(ms);
    }
    curl_easy_cleanup(curl);
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      const auto total = body.find("\"total\":");
      std::printf("%d %zu %.2f %.2f %.2f %s\n", entries, times.size(), times[times.size() / 2],
                  times[std::min(times.size() - 1, times.size() * 9 / 10)], times.front(),
                  total == std::string::npos
                      ? "?"
                      : body.substr(total + 8, body.find(',', total) - total - 8).c_str());
    }
    server.Stop();
  }
  fs::remove_all(work);
  return rc;
}
