// build/velmora-analyse run as a program on files written here.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "song/decode.hpp"
#include "song/key_peaks.hpp"
#include "song_signals.hpp"

#ifdef VK_ANALYSE_TOOL

namespace vk {
namespace {

// The outcome of one run: the exit code, the output lines that are JSON objects, and the full text
// for failure messages.
struct ToolRun {
  int status = -1;
  std::vector<Json> lines;
  std::string text;
};

// `env` is put before the command: "XDG_CONFIG_HOME=/some/dir".
ToolRun run_tool(const std::string& args, const std::string& env = "") {
  ToolRun r;
  // popen goes through the shell, which is what makes the variable prefix and the redirect work.
  // Standard error is merged in, so error messages can be searched in the same text.
  FILE* p = ::popen((env + " " + std::string(VK_ANALYSE_TOOL) + " " + args + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) r.text += buf;
  // pclose waits for the program and returns a wait status, from which the exit code has to be
  // extracted.
  r.status = WEXITSTATUS(::pclose(p));
  // Splitting waits until all output is gathered, because a line longer than the buffer arrives in
  // several pieces.
  std::istringstream in(r.text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '{') r.lines.push_back(parse_json(line));
  return r;
}

class AnalyseTool : public ::testing::Test {
 protected:
  // The fixture's own address goes into the name, so fixtures alive at the same time in one
  // process get separate directories.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vk_analyse_tool_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Samples are stored as 16-bit PCM, so what a decoder reads back is rounded and not identical to
  // the floats passed in.
  std::string write_wav(const std::string& name, const std::vector<float>& x, int sr) {
    const std::string path = (dir / name).string();
    SF_INFO info{};
    info.samplerate = sr;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    // Closing completes the file, which has to happen before the tool opens it.
    sf_close(f);
    return path;
  }
};

TEST_F(AnalyseTool, OneJsonLinePerFileInOrder) {
  std::vector<float> song = test::a_minor_loop();
  const std::vector<float> clicks = test::click_track(120.0, 8.0, 48000.0);
  // The click track has to be at least as long as the song, since it is indexed by the song's
  // length.
  for (std::size_t i = 0; i < song.size(); ++i) song[i] += clicks[i];
  const std::string a = write_wav("song.wav", song, 48000);
  const std::string b = write_wav("clicks.wav", test::click_track(90.0), 8000);
  const ToolRun r = run_tool(a + " " + b);
  ASSERT_EQ(r.status, 0) << r.text;
  ASSERT_EQ(r.lines.size(), 2u) << r.text;
  const Json& s = r.lines[0];
  EXPECT_EQ(s["path"], a);
  EXPECT_EQ(s["key"], "A");
  EXPECT_EQ(s["mode"], "minor");
  EXPECT_EQ(s["bpm"], 120.0);
  EXPECT_EQ(s["meter"], "duple");
  EXPECT_DOUBLE_EQ(s["seconds"].get<double>(), 8.0);
  std::vector<std::string> keys;
  // The fields are compared in sequence, and that sequence is not alphabetical, so their order on
  // the line is part of the contract.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "key", "mode", "confidence", "runner_up", "bpm", "meter",
                                            "tempo_confidence", "seconds", "decode_s", "time_s"}));
  EXPECT_GT(s["confidence"].get<double>(), 0.0);
  EXPECT_EQ(r.lines[1]["path"], b);
  // This pins the estimator's own figure for the click track, 89.82, and not the nominal 90.
  EXPECT_NEAR(r.lines[1]["bpm"].get<double>(), 89.82, 0.005);
  // Another process finds the same figures, bit for bit.
  const ToolRun again = run_tool(a);
  ASSERT_EQ(again.lines.size(), 1u);
  // decode_s and time_s are left out because they are timings that vary between runs.
  for (const char* field : {"confidence", "bpm", "tempo_confidence", "runner_up"})
    EXPECT_EQ(again.lines[0][field], s[field]) << field;
}

TEST_F(AnalyseTool, BadFilesAndProfiles) {
  std::ofstream(dir / "notes.txt") << "not audio";
  const std::string ok = write_wav("quiet.wav", std::vector<float>(48000, 0.0f), 48000);
  const ToolRun r = run_tool((dir / "missing.wav").string() + " " + (dir / "notes.txt").string() + " " + ok);
  // One bad file makes the exit code 2, but the remaining files are still analysed and each gets
  // its line.
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.lines.size(), 3u) << r.text;
  EXPECT_EQ(r.lines[0]["error"], "DecodeError: no such file: " + (dir / "missing.wav").string());
  // rfind with position 0 tests for a prefix; the rest of the message is not compared.
  EXPECT_EQ(r.lines[1]["error"].get<std::string>().rfind("DecodeError: could not decode notes.txt.", 0), 0u);
  // Silence still gets its defined estimates.
  EXPECT_EQ(r.lines[2]["key"], "C");
  EXPECT_EQ(r.lines[2]["runner_up"], "C# major");
  EXPECT_EQ(r.lines[2]["bpm"], 200.0);
  EXPECT_EQ(r.lines[2]["confidence"], 0.0);

  // An unknown profile is reported with the list of known ones, even though the file itself is
  // readable.
  const ToolRun bad = run_tool("--profile XYZ " + ok);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(
      bad.text.find("ValueError: unknown key profile 'XYZ'; known: ['KK', 'AE', 'BB', 'TKP', 'simple']"),
      std::string::npos)
      << bad.text;
  const ToolRun kk = run_tool("--profile KK " + ok);
  EXPECT_EQ(kk.status, 0);
}

// The whole-file key follows the machine setting "song_key_method" (read from
// settings.json under XDG_CONFIG_HOME) unless --key-method names one.
TEST_F(AnalyseTool, KeyMethodFromTheMachineSettingOrTheOption) {
  const std::string wav = write_wav("loop.wav", test::c_major_loop(), 48000);
  // The expected values come from the decoded file, not from the generated floats, so the test and
  // the tool work on the same rounded samples.
  const DecodedAudio audio = load_audio(wav);
  const KeyEstimate blend = detect_whole_key(audio.samples, audio.samplerate, "BB", WholeKeyMethod::blend);
  const KeyEstimate peaks = detect_whole_key(audio.samples, audio.samplerate, "BB", WholeKeyMethod::peaks);
  // If both methods gave the same confidence, the cases below could pass with the wrong one
  // chosen.
  ASSERT_NE(blend.confidence, peaks.confidence) << "the fixture must tell the methods apart";

  // The first directory is deliberately not created; a later check confirms that the tool did not
  // create it either.
  const std::filesystem::path none = dir / "no-config", chosen = dir / "config";
  std::filesystem::create_directories(chosen / "VelmoraKaraoke");
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the tool starts.
  std::ofstream(chosen / "VelmoraKaraoke" / "settings.json") << R"({"song_key_method": "peaks"})";
  struct Case {
    const char* name;
    std::filesystem::path config;
    const char* option;
    const KeyEstimate* expected;
  };
  // Together the cases fix the precedence: the option wins over the setting, the setting wins over
  // the default, and the default is blend.
  const Case cases[] = {
      {"no settings file", none, "", &blend},
      {"setting peaks", chosen, "", &peaks},
      {"option over the setting", chosen, "--key-method blend", &blend},
      {"option alone", none, "--key-method peaks", &peaks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r =
        run_tool(std::string(c.option) + " " + wav, "XDG_CONFIG_HOME='" + c.config.string() + "'");
    ASSERT_EQ(r.status, 0) << r.text;
    ASSERT_EQ(r.lines.size(), 1u) << r.text;
    EXPECT_EQ(r.lines[0]["key"], c.expected->tonic);
    EXPECT_EQ(r.lines[0]["mode"], c.expected->mode);
    // Exact equality holds only if the JSON output writes doubles with enough digits to read back
    // unchanged.
    EXPECT_EQ(r.lines[0]["confidence"].get<double>(), c.expected->confidence);
    EXPECT_EQ(r.lines[0]["runner_up"], c.expected->runner_up);
  }
  EXPECT_FALSE(std::filesystem::exists(none)) << "reading the setting writes nothing";

  const ToolRun bad = run_tool("--key-method nearest " + wav, "XDG_CONFIG_HOME='" + none.string() + "'");
  EXPECT_EQ(bad.status, 2);
  // An invalid method stops the run before any result line is printed, although the file is good.
  EXPECT_TRUE(bad.lines.empty()) << bad.text;
  EXPECT_NE(bad.text.find("--key-method"), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace vk

#endif
