// Arbitrary YAML as media profiles: up to the first NUL byte the built-in
// camera list, after it the custom camera profile, read from a scratch
// checkout. Whatever loads is a catalog the daemon can store again: the
// custom camera profile saved and loaded back is the same profile.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/media/profiles.h"

namespace {

using namespace trundled;

const std::string& scratch() {
  static const std::string kDir = [] {
    const std::string name = make_scratch_dir("profiles");
    // The files are scratch: forcing them to storage only slows the run.
    replace_sync_function([](int) { return 0; });
    for (const char* sub : {"/rover/profiles", "/custom"})
      if (make_dirs(name + sub, 0755)) __builtin_trap();
    return name;
  }();
  return kDir;
}

void put(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())).flush()) __builtin_trap();
}

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string& dir = scratch();
  put(dir + "/rover/profiles/video.yaml", in.substr(0, nul));
  for (const char* other : {"audioCapture", "audioPlayback"})
    put(dir + "/rover/profiles/" + other + ".yaml", "");
  if (nul == std::string_view::npos)
    ::unlink((dir + "/custom/video.yaml").c_str());
  else
    put(dir + "/custom/video.yaml", in.substr(nul + 1));

  Result<MediaCatalog> catalog = load_media_profiles(dir, dir + "/custom");
  if (!catalog) return 0;
  (void)json_compact(catalog_json(*catalog));
  const std::vector<MediaProfile>& video = catalog->at("video");
  if (video.empty() || video.back().id != "custom") return 0;
  const MediaProfile last = video.back();
  if (save_custom_profile("video", last, dir + "/custom")) __builtin_trap();
  Result<MediaCatalog> again = load_media_profiles(dir, dir + "/custom");
  if (!again || again->at("video").back() != last) __builtin_trap();
  return 0;
}
