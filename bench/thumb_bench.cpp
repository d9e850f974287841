// Makes thumbnails of one picture, as the thumbnail route does on a cache
// miss, and reports the time per thumbnail.
//   thumb_bench <picture> <size> <count> <output folder>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "media/Thumbs.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <picture> <size> <count> <output folder>\n", argv[0]);
    return 2;
  }
  const std::string picture = argv[1];
  const int size = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const std::string folder = argv[4];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string jpeg = qv::RenderThumbnail(picture, size);
    if (jpeg.empty()) {
      std::fprintf(stderr, "no thumbnail for %s\n", picture.c_str());
      return 1;
    }
    std::ofstream(folder + "/" + std::to_string(i) + ".jpg", std::ios::binary) << jpeg;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f ms per thumbnail (%d thumbnails)\n", ms / count, count);
  return 0;
}
