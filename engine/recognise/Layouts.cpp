#include "recognise/Layouts.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "jpeg/Probes.h"

namespace karvex {
namespace {

using namespace marker;

// An end-marker search's answer as a layout returns it.
std::int64_t EndOrNone(std::optional<std::int64_t> end) { return end ? *end : kNoEnd; }

// The cursor a layout walks with: each failed expectation or skip empties it,
// and every later step on an empty cursor fails too.
class Cursor {
 public:
  Cursor(LayoutContext& context, std::int64_t at) : context_(context), at_(at) {}

  bool Expect(std::uint8_t code) {
    if (at_ && !IsMarker(context_.data, *at_, code)) at_.reset();
    return at_.has_value();
  }
  bool SkipSegment() {
    if (at_) at_ = Skip(context_.data, *at_);
    return at_.has_value();
  }
  bool ExpectByte(std::int64_t distance, int value) {
    if (at_ && ByteAt(context_.data, *at_ + distance) != value) at_.reset();
    return at_.has_value();
  }
  bool FindMarker(std::uint8_t code) {
    if (at_) at_ = context_.search.FindMarker(*at_, code);
    return at_.has_value();
  }
  std::int64_t FindEnd() {
    if (!at_) return kNoEnd;
    return EndOrNone(context_.search.FindEnd(*at_));
  }

 private:
  LayoutContext& context_;
  std::optional<std::int64_t> at_;
};

// The APP0 segment has its usual length 16: 00 10 at P + 4, P + 5.
bool HasApp0Length16(LayoutContext& context, std::int64_t P) {
  return ByteAt(context.data, P + 4) == 0x00 && ByteAt(context.data, P + 5) == 0x10;
}

// Layouts 1 and 2 share their first steps: APP1 at P + 20, APP13 whose
// identifier begins with "Ph", then APP1 again.
Cursor PhotoshopHead(LayoutContext& context, std::int64_t P) {
  Cursor cursor(context, P + 20);
  cursor.Expect(kAPP1) && cursor.SkipSegment() && cursor.Expect(kAPP13) &&
      cursor.ExpectByte(4, 0x50) && cursor.ExpectByte(5, 0x68) && cursor.SkipSegment() &&
      cursor.Expect(kAPP1);
  return cursor;
}

// Layouts 7 to 10 start by stepping over the APP1 segment.
Cursor PastApp1(LayoutContext& context, std::int64_t P) {
  Cursor cursor(context, P + 2);
  cursor.SkipSegment();
  return cursor;
}

std::int64_t App0Photoshop(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PhotoshopHead(context, P);
  cursor.SkipSegment() && cursor.Expect(kAPP2) && cursor.SkipSegment() && cursor.Expect(kAPP14) &&
      cursor.FindMarker(kSOS);
  return cursor.FindEnd();
}

std::int64_t App0PhotoshopQuant(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PhotoshopHead(context, P);
  cursor.SkipSegment() && cursor.Expect(kAPP14) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::int64_t App0Comment(LayoutContext& context, std::int64_t P) {
  if (!HasApp0Length16(context, P)) return kNoEnd;
  Cursor cursor(context, P + 20);
  cursor.Expect(kCOM) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::int64_t App0App12(LayoutContext& context, std::int64_t P) {
  if (!HasApp0Length16(context, P)) return kNoEnd;
  Cursor cursor(context, P + 20);
  cursor.Expect(kAPP12) && cursor.SkipSegment() && cursor.Expect(kAPP1) && cursor.SkipSegment();
  return cursor.FindEnd();
}

std::int64_t App0Quant(LayoutContext& context, std::int64_t P) {
  if (!HasApp0Length16(context, P)) return kNoEnd;
  Cursor cursor(context, P + 20);
  cursor.Expect(kDQT);
  return cursor.FindEnd();
}

// The catch-all of the family. It first steps over the APPn and COM segments
// that follow the start marker, so that a thumbnail stored inside one of them
// (an Exif APP1 after APP0, say) is never taken for the picture.
std::int64_t App0Any(LayoutContext& context, std::int64_t P) {
  // The quantisation table it wants lies at or after the run's end, which lies
  // at or after P + 2: without one from there on, the run need not be walked.
  if (!context.search.FindMarker(P + 2, kDQT)) return kNoEnd;
  const auto past_headers = context.runs.SkipRun(P + 2);
  if (!past_headers) return kNoEnd;
  Cursor cursor(context, *past_headers);
  cursor.FindMarker(kDQT);
  return cursor.FindEnd();
}

std::int64_t App1Quant(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::int64_t App1CommentFrame(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kCOM) && cursor.SkipSegment() && cursor.Expect(kSOF0) && cursor.SkipSegment() &&
      cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::int64_t App1App13(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kAPP13) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::int64_t App1Frame(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kSOF0) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::int64_t BareQuant(LayoutContext& context, std::int64_t P) {
  return EndOrNone(context.search.FindEnd(P));
}

// The layout table. Row i holds the layout whose value is i + 1; the rows of
// one family stand together, in the order they are tried.
constexpr std::array<LayoutEntry, 11> kLayouts{{
    {Layout::App0Photoshop, "App0Photoshop", kAPP0, App0Photoshop},
    {Layout::App0PhotoshopQuant, "App0PhotoshopQuant", kAPP0, App0PhotoshopQuant},
    {Layout::App0Comment, "App0Comment", kAPP0, App0Comment},
    {Layout::App0App12, "App0App12", kAPP0, App0App12},
    {Layout::App0Quant, "App0Quant", kAPP0, App0Quant},
    {Layout::App0Any, "App0Any", kAPP0, App0Any},
    {Layout::App1Quant, "App1Quant", kAPP1, App1Quant},
    {Layout::App1CommentFrame, "App1CommentFrame", kAPP1, App1CommentFrame},
    {Layout::App1App13, "App1App13", kAPP1, App1App13},
    {Layout::App1Frame, "App1Frame", kAPP1, App1Frame},
    {Layout::BareQuant, "BareQuant", kDQT, BareQuant},
}};

constexpr bool RowsFollowValues() {
  for (std::size_t row = 0; row < kLayouts.size(); ++row) {
    if (static_cast<std::size_t>(kLayouts[row].layout) != row + 1) return false;
  }
  return true;
}
static_assert(RowsFollowValues(), "row i must hold the layout whose value is i + 1");

constexpr bool RowsComplete() {
  for (const LayoutEntry& entry : kLayouts) {
    if (entry.name.empty() || entry.function == nullptr) return false;
  }
  return true;
}
static_assert(RowsComplete(), "every row needs a name and a function");

constexpr bool FamiliesStandTogether() {
  for (std::size_t row = 1; row < kLayouts.size(); ++row) {
    if (kLayouts[row].family_code == kLayouts[row - 1].family_code) continue;
    for (std::size_t earlier = 0; earlier + 1 < row; ++earlier) {
      if (kLayouts[earlier].family_code == kLayouts[row].family_code) return false;
    }
  }
  return true;
}
static_assert(FamiliesStandTogether(), "the rows of one family must stand together");

// Per marker code, the rows of its family: the first and how many.
struct FamilyRows {
  std::uint8_t first = 0;
  std::uint8_t count = 0;
};

constexpr std::array<FamilyRows, 256> MakeFamilyRows() {
  std::array<FamilyRows, 256> families{};
  for (std::size_t row = 0; row < kLayouts.size(); ++row) {
    FamilyRows& family = families[kLayouts[row].family_code];
    if (family.count == 0) family.first = static_cast<std::uint8_t>(row);
    ++family.count;
  }
  return families;
}
constexpr std::array<FamilyRows, 256> kFamilies = MakeFamilyRows();

}  // namespace

std::span<const LayoutEntry> AllLayouts() { return kLayouts; }

std::span<const LayoutEntry> LayoutFamily(int code) {
  if (code < 0 || code > 0xFF) return {};
  const FamilyRows family = kFamilies[static_cast<std::size_t>(code)];
  return std::span<const LayoutEntry>(kLayouts).subspan(family.first, family.count);
}

int FamilyCode(Layout layout) {
  const auto value = static_cast<std::size_t>(layout);
  return value >= 1 && value <= kLayouts.size() ? kLayouts[value - 1].family_code : -1;
}

std::string_view LayoutName(Layout layout) {
  // Stream names a picture the extended recognition read whole, by no layout.
  if (layout == Layout::Stream) return "Stream";
  const auto value = static_cast<std::size_t>(layout);
  return value >= 1 && value <= kLayouts.size() ? kLayouts[value - 1].name
                                                : std::string_view("Unknown");
}

std::span<const std::uint8_t> LayoutNeeds(Layout layout) {
  // Every marker a layout expects, searches for or ends at; each stands at or
  // after the candidate.
  static constexpr std::uint8_t kPhotoshop[] = {kAPP1, kAPP13, kAPP2, kAPP14, kSOS, kEOI};
  static constexpr std::uint8_t kPhotoshopQuant[] = {kAPP1, kAPP13, kAPP14, kDQT, kEOI};
  static constexpr std::uint8_t kComment[] = {kCOM, kDQT, kEOI};
  static constexpr std::uint8_t kApp12[] = {kAPP12, kAPP1, kEOI};
  static constexpr std::uint8_t kQuant[] = {kDQT, kEOI};
  static constexpr std::uint8_t kCommentFrame[] = {kCOM, kSOF0, kDQT, kEOI};
  static constexpr std::uint8_t kApp13[] = {kAPP13, kDQT, kEOI};
  static constexpr std::uint8_t kFrame[] = {kSOF0, kDQT, kEOI};
  static constexpr std::uint8_t kEnd[] = {kEOI};
  switch (layout) {
    case Layout::App0Photoshop:
      return kPhotoshop;
    case Layout::App0PhotoshopQuant:
      return kPhotoshopQuant;
    case Layout::App0Comment:
      return kComment;
    case Layout::App0App12:
      return kApp12;
    case Layout::App0Quant:
    case Layout::App0Any:
    case Layout::App1Quant:
      return kQuant;
    case Layout::App1CommentFrame:
      return kCommentFrame;
    case Layout::App1App13:
      return kApp13;
    case Layout::App1Frame:
      return kFrame;
    case Layout::BareQuant:
      return kEnd;
    case Layout::Stream:  // read as a stream, never tried as a layout
      return {};
  }
  return kEnd;
}

}  // namespace karvex
