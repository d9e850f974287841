// Cold thumbnails over HTTP against the in-process server: a folder share of
// COUNT names of one picture (hard links, so every request misses the cache),
// each asked for once at 320 px over one keep-alive connection, then once
// more (cache hits), then COUNT more names by PARALLEL connections at once.
//
//   thumb_http_bench PICTURE COUNT PARALLEL
//
// Prints: cold median and minimum, hit median (ms), parallel wall time per
// thumbnail (ms) and the process's peak resident memory (MiB).

#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Storage.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace {

size_t Discard(char*, size_t ASize, size_t ACount, void*) {
  return ASize * ACount;
}

// Milliseconds of one GET, or a negative value when it did not answer 200.
double TimedGet(CURL* ACurl, const std::string& AUrl) {
  curl_easy_setopt(ACurl, CURLOPT_URL, AUrl.c_str());
  const auto start = std::chrono::steady_clock::now();
  const CURLcode res = curl_easy_perform(ACurl);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(ACurl, CURLINFO_RESPONSE_CODE, &status);
  return res == CURLE_OK && status == 200 ? ms : -1;
}

CURL* NewHandle() {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  return curl;
}

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues.empty() ? 0 : AValues[AValues.size() / 2];
}

}  // namespace

int main(int AArgc, char** AArgv) {
  if (AArgc < 4) {
    std::fprintf(stderr, "usage: thumb_http_bench PICTURE COUNT PARALLEL\n");
    return 2;
  }
  const fs::path picture = fs::absolute(AArgv[1]);
  const int count = std::max(1, std::atoi(AArgv[2]));
  const int parallel = std::max(1, std::atoi(AArgv[3]));
  char tmpl[] = "/tmp/qv-thumb-bench-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  qv::SetDataDirectoryOverride((work / "data").string());
  qv::Config().Update([&](qv::TSettings& s) {
    s.Port = 0;
    s.BindAddress = "127.0.0.1";
    s.LogEnabled = false;
  });
  fs::create_directories(work / "share");
  const int names = count + parallel * 2;
  for (int i = 0; i < names; ++i)
    fs::create_hard_link(picture, work / "share" / ("p" + std::to_string(i) + ".jpg"));
  const std::string token = qv::Storage().AddShare((work / "share").string(), qv::kPublicGroupId, "").FToken;

  int rc = 0;
  {
    qv::TFileServer server;
    if (!server.Start()) {
      std::fprintf(stderr, "server did not start: %s\n", server.LastError().c_str());
      fs::remove_all(work);
      return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/t/" + token + "/p";
    auto url = [&](int AIndex) { return base + std::to_string(AIndex) + ".jpg?s=320"; };
    CURL* curl = NewHandle();
    std::vector<double> cold, hit;
    for (int i = 0; i < count && rc == 0; ++i) {
      const double ms = TimedGet(curl, url(i));
      if (ms < 0) rc = 1;
      cold.push_back(ms);
    }
    for (int i = 0; i < count && rc == 0; ++i) {
      const double ms = TimedGet(curl, url(i));
      if (ms < 0) rc = 1;
      hit.push_back(ms);
    }
    curl_easy_cleanup(curl);

    // PARALLEL connections, two cold thumbnails each.
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t)
      threads.emplace_back([&, t] {
        CURL* own = NewHandle();
        for (int k = 0; k < 2; ++k)
          if (TimedGet(own, url(count + t * 2 + k)) < 0) ++failures;
        curl_easy_cleanup(own);
      });
    for (auto& th : threads) th.join();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (failures > 0) rc = 1;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    if (rc == 0)
      std::printf("%.1f %.1f %.2f %.1f %.1f\n", Median(cold), *std::min_element(cold.begin(), cold.end()),
                  Median(hit), wall / (parallel * 2), usage.ru_maxrss / 1024.0);
    else
      std::fprintf(stderr, "a thumbnail request failed\n");
    server.Stop();
  }
  fs::remove_all(work);
  return rc;
}
