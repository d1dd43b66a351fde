// The libsndfile backend and its capability text.

#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/error.hpp"
#include "base/text.hpp"
#include "song/decode_backends.hpp"

namespace vk::decode {

namespace {

// Lets the unique_ptr in read_libsndfile close the handle on every way out, including the throws
// that follow a successful open.
struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Short names of libsndfile's major formats; any other takes its extension.
std::string short_name(const SF_FORMAT_INFO& info) {
  // The mask drops the subtype and byte-order bits, so the cases compare the container type alone.
  switch (info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
      return "WAV";
    case SF_FORMAT_AIFF:
      return "AIFF";
    case SF_FORMAT_AU:
      return "AU";
    case SF_FORMAT_RAW:
      return "RAW";
    case SF_FORMAT_WAVEX:
      return "WAVEX";
    case SF_FORMAT_FLAC:
      return "FLAC";
    case SF_FORMAT_OGG:
      return "OGG";
    case SF_FORMAT_RF64:
      return "RF64";
    case SF_FORMAT_W64:
      return "W64";
    case SF_FORMAT_CAF:
      return "CAF";
    case SF_FORMAT_MPEG:
      return "MP3";
    default:
      break;
  }
  // A null extension becomes empty text, which falls back to the format's long name and last to
  // "?".
  const std::string ext = upper(info.extension ? info.extension : "");
  return ext.empty() ? std::string(info.name ? info.name : "?") : ext;
}

}  // namespace

// The count comes in as a double so that callers can multiply frames by channels without integer
// overflow. A count equal to the limit passes.
void check_fits(double samples) {
  if (samples > static_cast<double>(MAX_DECODED_SAMPLES))
    throw DecodeError("decoded audio would not fit in memory (" +
                      std::to_string(static_cast<long long>(samples)) + " samples, the limit is " +
                      std::to_string(MAX_DECODED_SAMPLES) + ")");
}

DecodedFrames read_libsndfile(const std::string& path, const DecodeProgress& progress) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndCloser> f(sf_open(path.c_str(), SFM_READ, &info));
  if (!f) throw DecodeError(sf_strerror(nullptr));
  if (info.channels < 1) throw DecodeError("the file has no channels");
  if (info.samplerate < 1) throw DecodeError("the file has no sample rate");
  // Must run before the resize below, so that an oversized claim ends in a DecodeError and not in
  // a huge allocation. A negative frame count is taken as zero.
  check_fits(static_cast<double>(std::max<sf_count_t>(0, info.frames)) * info.channels);
  DecodedFrames out;
  out.channels = info.channels;
  out.samplerate = info.samplerate;
  out.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames)) *
                     static_cast<std::size_t>(info.channels));
  // In pieces of about a second at 48 kHz, so a caller can show how far it got.
  constexpr sf_count_t kPiece = 1 << 16;
  const sf_count_t total = std::max<sf_count_t>(0, info.frames);
  sf_count_t got = 0;
  while (got < total) {
    // With a callback, 150000 frames are read as 65536, 65536 and 18928; without one, a single
    // request covers them all.
    const sf_count_t want = progress ? std::min(kPiece, total - got) : total - got;
    const sf_count_t n =
        sf_readf_float(f.get(), out.samples.data() + static_cast<std::size_t>(got) * info.channels, want);
    if (n > 0) got += n;
    if (progress) progress(static_cast<double>(got) / static_cast<double>(total));
    // A short read ends the loop without an error, and the frames read up to then are kept.
    if (n < want) break;
  }
  // Cuts off the zero-filled tail that a short read leaves, so the size again equals frames times
  // channels.
  out.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return out;
}

std::string libsndfile_description() {
  char version[128] = {};
  sf_command(nullptr, SFC_GET_LIB_VERSION, version, sizeof version);
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  // The set sorts the names and merges formats that share a short name, so the list does not
  // depend on the library's order.
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0) names.insert(short_name(info));
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return std::string(version) + " (" + list + ")";
}

}  // namespace vk::decode
