/*
 * Renders an audio file through the effect chain offline, and parses the assignments that adjust
 * the chain beforehand. render_file builds the chain, applies the settings, opens both files and
 * then feeds blocks of the chain's size until the input runs out, measuring peak and energy on the
 * same frames it writes. The chain itself feeds an optional take, except for a short last block,
 * which is written to the take by hand. Settings and recorder must be in place before the first
 * block.
 */
#include "app/render.hpp"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "engine/chain.hpp"

namespace vk {

namespace {

// unique_ptr calls this only for a non-null handle, so a failed open never reaches sf_close, while
// an exception later on still closes both files.
struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

// Stops the take (raising the writer's failure) and describes it.
Json finish_take(TakeRecorder& take) {
  // The take is stopped before its counts are read, so they describe the finished recording.
  const std::int64_t frames = take.stop();
  return Json{{"path", take.path().string()},
              {"frames", frames},
              {"channels", take.channels().value_or(2)},
              {"dropped_blocks", take.dropped_blocks()}};
}

}  // namespace

Assignment parse_assignment(const std::string& text) {
  // Both searches take the first match, so the value may itself hold dots and equals signs. In
  // reverb.wet=0.31 the dot is at 6 and the equals sign at 10, which gives reverb, wet and 0.31.
  // In wet=0.31 the first dot comes after the equals sign, so the text is refused.
  auto eq = text.find('=');
  auto dot = text.find('.');
  if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq)
    throw ValueError("--set expects UNIT.PARAM=JSONVALUE, got " + repr_str(text));
  Assignment a{text.substr(0, dot), text.substr(dot + 1, eq - dot - 1), nullptr};
  std::string raw = text.substr(eq + 1);
  // A bare word such as sync or 1/8D is text; anything that reads as JSON
  // goes through the bounded parser, which refuses runaway nesting.
  a.value = Json::accept(raw) ? parse_json(raw) : Json(raw);
  return a;
}

Json render_file(const RenderOptions& opts) {
  std::unique_ptr<Chain> chain;
  if (opts.preset) {
    chain = Chain::load_preset(*opts.preset, opts.samplerate, opts.blocksize);
  } else {
    chain = Chain::boot_chain(opts.samplerate.value_or(48000.0), opts.blocksize.value_or(128));
  }
  for (const auto& s : opts.sets) {
    Assignment a = parse_assignment(s);
    chain->set(a.unit, a.param, a.value);
  }
  if (opts.no_autotune) chain->remove_autotune();

  SF_INFO in_info{};
  SndFile in(sf_open(opts.input.c_str(), SFM_READ, &in_info));
  if (!in) {
    std::error_code ec;
    // Tells a missing file from one that cannot be decoded. The error_code overload keeps a
    // filesystem error from being thrown in place of these two.
    if (!std::filesystem::exists(opts.input, ec))
      throw FileNotFoundError(opts.input + ": cannot read: no such file");
    throw DecodeError(opts.input + ": cannot decode: " + sf_strerror(nullptr));
  }
  if (in_info.channels != 1 && in_info.channels != 2)
    throw ValueError(opts.input + ": " + std::to_string(in_info.channels) +
                     " channels; expected mono or 2-channel input");
  // Nothing is resampled here, so the rates must be equal. The file's rate is a whole number,
  // which also makes the cast to int for the output exact.
  if (static_cast<double>(in_info.samplerate) != chain->sr())
    throw ValueError(opts.input + ": sample rate " + std::to_string(in_info.samplerate) +
                     " differs from the chain's " + repr_float(chain->sr()) + " (pass --samplerate " +
                     std::to_string(in_info.samplerate) + ")");

  SF_INFO out_info{};
  out_info.samplerate = static_cast<int>(chain->sr());
  out_info.channels = 2;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile out(sf_open(opts.output.c_str(), SFM_WRITE, &out_info));
  if (!out) throw RuntimeError(opts.output + ": cannot write: " + sf_strerror(nullptr));
  // No PEAK chunk: it carries a timestamp, and two renders must be identical.
  sf_command(out.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

  // The take runs through the chain's own tap, with the blocking put: every
  // rendered frame reaches the file. Two channels, as the output has.
  if (opts.take) chain->record_to(*opts.take, /*drop_when_full=*/false, 2);

  const int bs = chain->blocksize();
  const int ch = in_info.channels;
  std::vector<float> interleaved(static_cast<size_t>(bs) * ch);
  // Planar, unlike the two interleaved file buffers: the second channel starts at bs. With 128
  // frames per block, frame 5 of the second channel comes from index 11 of a stereo input and goes
  // to sample 133.
  OwnedBlock block(bs, 2);
  std::vector<float> out_frames(static_cast<size_t>(bs) * 2);
  std::int64_t frames = 0;
  double peak = 0.0, sumsq = 0.0;
  Json take_summary;
  for (;;) {
    sf_count_t got = sf_readf_float(in.get(), interleaved.data(), bs);
    // Ends an empty input, or one whose length is a whole number of blocks; a short read ends the
    // loop at its bottom instead.
    if (got <= 0) break;
    std::fill(block.samples.begin(), block.samples.end(), 0.0f);  // zero-pads a last partial block
    for (sf_count_t k = 0; k < got; ++k) {
      block.samples[k] = interleaved[k * ch];
      if (ch == 2) block.samples[bs + k] = interleaved[k * ch + 1];
    }
    // A last partial block is zero-padded for the chain; the take gets only
    // its real frames, like the output file.
    std::unique_ptr<TakeRecorder> last_take;
    // Detached before process_block runs, so the chain's tap cannot record the padding.
    if (got < bs) last_take = chain->detach_recorder();
    // A mono input is passed as a one-channel view of the first half of the block, so the chain is
    // not given the empty second half as a microphone.
    Block y = chain->process_block(ch == 2 ? block.cview() : Block{block.samples.data(), bs, 1});
    if (last_take) {
      OwnedBlock tail(static_cast<int>(got), 2);
      for (sf_count_t k = 0; k < got; ++k) {
        tail.samples[k] = y.at(static_cast<int>(k), 0);
        tail.samples[got + k] = y.at(static_cast<int>(k), 1);
      }
      last_take->write(tail);
      take_summary = finish_take(*last_take);
    }
    for (sf_count_t k = 0; k < got; ++k) {
      float l = y.at(static_cast<int>(k), 0), r = y.at(static_cast<int>(k), 1);
      out_frames[k * 2] = l;
      out_frames[k * 2 + 1] = r;
      peak = std::max({peak, std::fabs(static_cast<double>(l)), std::fabs(static_cast<double>(r))});
      sumsq += static_cast<double>(l) * l + static_cast<double>(r) * r;
    }
    if (sf_writef_float(out.get(), out_frames.data(), got) != got)
      throw RuntimeError(opts.output + ": write failed: " + sf_strerror(out.get()));
    frames += got;
    if (got < bs) break;
  }
  Json summary = Json::object();
  summary["frames"] = frames;
  summary["seconds"] = static_cast<double>(frames) / chain->sr();
  summary["peak"] = peak;
  // Each frame adds two squares, hence 2 * frames: 100 frames at 0.5 on both sides sum to 50, and
  // 50 / 200 gives an rms of 0.5. An input without frames gives 0 and avoids the division.
  summary["rms"] = frames ? std::sqrt(sumsq / (2.0 * frames)) : 0.0;
  summary["latency"] = chain->latency_report();
  summary["pending"] = chain->pending();
  if (opts.take) {
    // A recorder is still attached here only if no short block came; otherwise the loop has
    // already detached it and filled take_summary.
    if (auto take = chain->detach_recorder()) take_summary = finish_take(*take);
    summary["take"] = take_summary;
  }
  return summary;
}

}  // namespace vk
