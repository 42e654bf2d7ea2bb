// ToolCache.h — what a picture-making tool (cjpeg, exiftool, ImageMagick's
// convert) wrote, kept on disk so that the test processes after the first
// take it from there instead of running the tool again.
//
// CTest runs every test in a process of its own, and most of them need the
// same handful of pictures; made afresh in each process, those pictures were
// most of the suite's time. An entry is keyed by:
//   * the tool's installed program: its path after links are followed, its
//     size and its modification time, so that an upgraded tool (a new
//     version) makes new entries;
//   * its arguments, and the path and content of every input file, with the
//     work folder's own path left out so that runs in different temporary
//     folders share entries.
// The output is taken as the tool wrote it; nothing about the pictures is
// kept in the cache's code, so a change to how tests compose them is a change
// of the tools' inputs or arguments, and a new key.
//
// The cache folder is the build tree's `test-pictures/` (set when the support
// library is built); the environment variable KARVEX_TEST_PICTURE_CACHE names
// another one, or, set empty, turns the cache off. An entry is written under
// a temporary name and renamed into place, so processes running side by side
// never read half of one; a folder that cannot be written only costs the
// tool's run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace karvex::testing {

// An input file of a tool run: where the tool reads it and what it holds.
// It is written there only when the tool has to run.
struct ToolInput {
  std::filesystem::path path;
  std::string_view bytes;
};

// The content of `output` after `program` ran with `arguments` over `inputs`,
// from the cache when an earlier run left it there. Every path in the
// arguments, the inputs and `output` lies in `folder`, which exists. Throws
// std::runtime_error naming the tool and its complaint when it fails.
std::vector<std::uint8_t> RunPictureTool(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<ToolInput>& inputs,
                                         const std::filesystem::path& output,
                                         const std::filesystem::path& folder);

// The view of `bytes` that ToolInput takes.
inline std::string_view AsText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace karvex::testing
