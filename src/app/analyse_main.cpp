// velmora-analyse: key and tempo of whole backing-track files.
//
//   velmora-analyse [--profile NAME] FILE...
//
// Prints one JSON line per file, in order. A file that cannot be analysed
// gets a line with "path" and "error"; the exit status is then 2.

#include <CLI/CLI.hpp>
#include <iostream>

#include "app/analyse.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "song/key.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Detect the key and tempo of backing-track files", "velmora-analyse"};
  std::vector<std::string> files;
  std::string profile(vk::DEFAULT_PROFILE);
  app.add_option("--profile", profile, "key profile: KK, AE, BB, TKP or simple (default BB)");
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
  int status = 0;
  for (const std::string& path : files) {
    vk::Json line;
    try {
      line = vk::analyse_file(path, profile);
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
