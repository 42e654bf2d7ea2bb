// A picture's JSON object is written without building it, for speed: the
// text must be exactly what the JSON library writes for the same object, in
// every shape an entry takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "JsonReport.h"

namespace karvex::cli {
namespace {

// PictureJson's text as the library writes it, nested `level` levels deep.
std::string LibraryText(const PictureEntry& entry, int level) {
  // Indents by two spaces, leaves non-ASCII letters as they are and replaces invalid UTF-8, where
  // the default handler would throw on the PathNotUtf8 case.
  const std::string text =
      PictureJson(entry).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string nested;
  for (const char c : text) {
    nested += c;
    // The library escapes newlines inside strings, so a raw one here is a line break. At level 4
    // each line after the first gains 8 spaces; the first gets none.
    if (c == '\n') nested += std::string(static_cast<std::size_t>(2 * level), ' ');
  }
  return nested;
}

// 5 << 32 is 21474836480, too large for 32 bits, so an offset cut short on the way to the text
// would show. The problem lies 9 bytes after the start.
Picture Damaged(std::string problem) {
  Picture picture{std::int64_t{5} << 32, (std::int64_t{5} << 32) + 700, Layout::App0Any};
  picture.verdict = Verdict::Damaged;
  picture.problem = std::move(problem);
  picture.problem_offset = (std::int64_t{5} << 32) + 9;
  return picture;
}

TEST(PictureTextTest, WrittenObjectIsTheLibrarysText) {
  Picture fragmented{100, 900, Layout::Stream, Verdict::Intact};
  fragmented.fragments = {{100, 300}, {4096, 502}};
  // The cases vary which optional values are set, whether a problem has an offset (-1 stands for
  // none), and which characters need escaping.
  const struct {
    const char* name;
    PictureEntry entry;
  } cases[] = {
      {"ListedIntact", {std::nullopt, Picture{0, 4, Layout::BareQuant, Verdict::Intact}}},
      {"NotCheckedWithReason",
       {std::nullopt,
        Picture{0, 4, Layout::Stream, Verdict::NotChecked, "not checked: lossless coding", 2}}},
      {"NotCheckedAtNoByte",
       {std::nullopt,
        Picture{0, 4, Layout::Stream, Verdict::NotChecked, "not checked: entropy-coded data", -1}}},
      {"NotCheckedAtAll", {std::nullopt, Picture{0, 4, Layout::Stream}}},
      {"WrittenDamaged",
       {"out/image12.jpg", Damaged("unexpected marker FF D8 (SOI) after a scan")}},
      {"PathNeedingEscapes", {"tab\there/new\nline/\"q\"\\/Картинки/\x01.jpg", Damaged("x")}},
      {"PathNotUtf8",
       {std::string("bad\xFF\xC3.jpg"), Picture{7, 90, Layout::App1Frame, Verdict::Intact}}},
      {"Checked",
       {"image1.jpg", Picture{1, 10, Layout::App0Quant, Verdict::Intact}, true, std::nullopt,
        std::string(64, 'a')}},
      {"NotDecoding",
       {std::nullopt, Damaged("data ends before the end marker"), false,
        "Premature end of \"JPEG\" file\n\tat row 3", std::nullopt}},
      {"Reassembled", {"image2.jpg", fragmented}},
  };
  for (const auto& c : cases) {
    for (const int level : {0, 4}) {
      // The text already there must survive, since the function appends to the string and does not
      // replace it.
      std::string written = "kept";
      AppendPictureJson(c.entry, level, written);
      EXPECT_EQ(written, "kept" + LibraryText(c.entry, level)) << c.name << " at level " << level;
    }
  }
}

}  // namespace
}  // namespace karvex::cli
