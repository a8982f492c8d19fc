// Stand-in for ffprobe: prints the file named by STANDIN_PROBE_REPLY (or a
// 1920x1080 30 fps reply) and exits with STANDIN_PROBE_EXIT.
#include "tests/standins/standin.h"

int standinMain(const std::vector<std::string>& args) {
  // The file it would read: the file protocol takes the rest as the path.
  const std::string& input = args.back();
  appendToFile(envOr("STANDIN_LOG", ""),
               "ffprobe " + (input.starts_with("file:") ? input.substr(5) : input) + "\n--\n");
  std::string reply =
      R"({"streams":[{"width":1920,"height":1080,"r_frame_rate":"30/1","nb_frames":"300",)"
      R"("duration":"10.000000","codec_name":"h264"}],"format":{"duration":"10.000000"}})";
  const std::string file = envOr("STANDIN_PROBE_REPLY", "");
  if (!file.empty()) {
    reply.clear();
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) reply.append(buf, n);
      std::fclose(f);
    }
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return std::atoi(envOr("STANDIN_PROBE_EXIT", "0").c_str());
}
