// Media tags through libavformat's metadata.

#include "media/Meta.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "core/Catalogue.h"
#include "core/Lang.h"
#include "core/Types.h"
#include "media/AvInput.h"

namespace qv {

namespace {

const char* const kDurationTag = "duration";
const char* const kBitrateTag = "bitrate";
const char* const kTrackTag = "track";
const char* const kYearTag = "year";

// Containers keep tags either on the file (MP3, MP4, Matroska) or on a stream
// (Ogg Vorbis comments), so both are asked. A cover picture is a stream too,
// whose "comment" is the picture's kind ("Other", "Cover (front)"), not the
// file's comment.
std::string MetadataValue(const AVFormatContext* AContext, const TTagDef& ADef) {
  for (const char* key : ADef.Keys) {
    if (const AVDictionaryEntry* e = av_dict_get(AContext->metadata, key, nullptr, 0)) return Trim(e->value);
    for (unsigned i = 0; i < AContext->nb_streams; ++i) {
      const AVStream* stream = AContext->streams[i];
      if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
      if (const AVDictionaryEntry* e = av_dict_get(stream->metadata, key, nullptr, 0)) return Trim(e->value);
    }
  }
  return "";
}

// "3/12" is shown as the track number alone, a full date as its year.
std::string DisplayValue(const TTagDef& ADef, std::string AValue) {
  const std::string tag = ADef.Tag;
  if (tag == kTrackTag) return Trim(AValue.substr(0, AValue.find('/')));
  if (tag == kYearTag && AValue.size() > 4 && std::isdigit(static_cast<unsigned char>(AValue[0])) &&
      std::isdigit(static_cast<unsigned char>(AValue[3])) &&
      !std::isdigit(static_cast<unsigned char>(AValue[4])))
    return AValue.substr(0, 4);
  return AValue;
}

std::string FormatDuration(std::int64_t AMicroseconds) {
  const long long total = (AMicroseconds + AV_TIME_BASE / 2) / AV_TIME_BASE;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

// The audio stream's own rate is what a listener means; the container's
// overall rate only when the stream does not state one.
std::int64_t BitRate(const AVFormatContext* AContext) {
  for (unsigned i = 0; i < AContext->nb_streams; ++i) {
    const AVCodecParameters* par = AContext->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->bit_rate > 0) return par->bit_rate;
  }
  return AContext->bit_rate;
}

std::string ContainerValue(const AVFormatContext* AContext, const TTagDef& ADef, std::string_view ALang) {
  if (!IsTimedMedia(AContext)) return "";
  const std::string tag = ADef.Tag;
  if (tag == kDurationTag && AContext->duration > 0) return FormatDuration(AContext->duration);
  if (tag == kBitrateTag) {
    const std::int64_t rate = BitRate(AContext);
    if (rate > 0) return Text(ALang, "tag.kbps", {{"n", std::to_string(std::llround(rate / 1000.0))}});
  }
  return "";
}

std::vector<TMediaTag> ReadTags(const std::string& AFileName, std::string_view ALang) {
  std::vector<TMediaTag> tags;
  TAvFormatPtr context = OpenMediaFile(AFileName);
  if (!context) return tags;
  for (const TTagDef& def : MediaTagDefs()) {
    std::string value = def.Keys.empty() ? ContainerValue(context.get(), def, ALang)
                                         : DisplayValue(def, MetadataValue(context.get(), def));
    if (!value.empty()) tags.push_back({Text(ALang, std::string("tag.") + def.Tag), std::move(value)});
  }
  return tags;
}

}  // namespace

const std::vector<TTagDef>& MediaTagDefs() {
  static const std::vector<TTagDef> defs = {
      {"title", {"title"}},
      {"artist", {"artist"}},
      {"album", {"album"}},
      {"album_artist", {"album_artist"}},
      {"genre", {"genre"}},
      {kTrackTag, {"track"}},
      {kYearTag, {"date", "year"}},
      {kDurationTag, {}},
      {kBitrateTag, {}},
      {"comment", {"comment"}},
  };
  return defs;
}

std::vector<TMediaTag> ReadMediaTags(const std::string& AFileName, std::string_view ALang) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(AFileName, ec)) return {};
  try {
    return ReadTags(AFileName, ALang);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace qv
