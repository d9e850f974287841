#include "media/AvInput.h"

#include <mutex>
#include <string_view>

#include "media/AvLib.h"

namespace qv {

TAvFormatPtr OpenMediaFile(const std::string& AFileName) {
  if (!AvLibrariesLoaded()) return nullptr;
  static std::once_flag quiet;
  // Damaged files are expected here; their decoder chatter is no server event.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // A "%" in a picture's name is part of the name, not a frame-number pattern.
  av_dict_set(&options, "pattern_type", "none", 0);
  AVFormatContext* raw = nullptr;
  const std::string url = "file:" + AFileName;
  const int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return nullptr;
  TAvFormatPtr context(raw);
  if (avformat_find_stream_info(context.get(), nullptr) < 0) return nullptr;
  return context;
}

bool IsTimedMedia(const AVFormatContext* AContext) {
  const std::string_view name = AContext->iformat->name;
  if (name == "image2" || name.ends_with("_pipe") || name == "tty") return false;
  for (unsigned i = 0; i < AContext->nb_streams; ++i) {
    const AVStream* stream = AContext->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return true;
  }
  return false;
}

}  // namespace qv
