#pragma once

// Opening local media files with libavformat, shared by the tag reader and the
// thumbnail provider.

#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace qv {

struct TAvFormatCloser {
  void operator()(AVFormatContext* AContext) const { avformat_close_input(&AContext); }
};
using TAvFormatPtr = std::unique_ptr<AVFormatContext, TAvFormatCloser>;

// Opens a local file and reads its stream information; null on any failure.
// Only the file protocol is allowed: playlists inside shared folders (HLS,
// concat) must not make the server fetch other URLs.
TAvFormatPtr OpenMediaFile(const std::string& AFileName);

// Still pictures opened through an image demuxer have no playing time.
bool IsTimedMedia(const AVFormatContext* AContext);

}  // namespace qv
