// velmora-analyse: key and tempo of whole backing-track files.
//
//   velmora-analyse [--profile NAME] [--key-method blend|peaks] FILE...
//
// The whole-file key is found as a loaded song's is: by the machine setting
// "song_key_method" in settings.json unless --key-method names one. Prints one
// JSON line per file, in order. A file that cannot be analysed
// gets a line with "path" and "error"; the exit status is then 2.

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/analyse.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/settings.hpp"
#include "song/key.hpp"
#include "song/key_peaks.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Detect the key and tempo of backing-track files", "velmora-analyse"};
  std::vector<std::string> files;
  std::string profile(vk::DEFAULT_PROFILE);
  app.add_option("--profile", profile, "key profile: KK, AE, BB, TKP or simple (default BB)");
  std::string method_name;
  app.add_option(
         "--key-method", method_name,
         "whole-file key: blend (onset-weighted, uses --profile) or peaks (spectral peaks, profile AE); "
         "default the machine setting song_key_method")
      ->check(CLI::IsMember({"blend", "peaks"}));
  app.add_option("files", files, "audio files")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "velmora-analyse: " << e.what() << "\n";
    return 2;
  }
  try {
    vk::key_scores({}, profile);  // an unknown profile is refused before any decoding
  } catch (const vk::Error& e) {
    std::cerr << "velmora-analyse: " << e.kind() << ": " << e.what() << "\n";
    return 2;
  }
  vk::WholeKeyMethod method = method_name == "peaks" ? vk::WholeKeyMethod::peaks : vk::WholeKeyMethod::blend;
  if (method_name.empty()) {
    vk::Settings settings;  // a missing or unreadable file leaves the default
    method = vk::whole_key_method(settings.load());
  }
  int status = 0;
  for (const std::string& path : files) {
    vk::Json line;
    try {
      line = vk::analyse_file(path, profile, method);
    } catch (const vk::Error& e) {
      line = {{"path", path}, {"error", e.kind() + ": " + e.what()}};
      status = 2;
    } catch (const std::exception& e) {
      line = {{"path", path}, {"error", std::string("RuntimeError: ") + e.what()}};
      status = 2;
    }
    std::cout << vk::dump_json(line) << std::endl;
  }
  return status;
}
