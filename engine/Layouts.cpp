/*
 * Recognises a JPEG candidate by the markers of its header and finds where it ends. LayoutFamily
 * maps the code of the first marker to the layout functions that fit it, in the order to try them.
 * A layout typically steps a Cursor over the markers it expects and then searches for the end
 * marker from where the cursor stands. A failed step leaves the cursor empty for good, so the
 * closing FindEnd can be called without looking at the steps before it.
 */
#include "Layouts.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "Probes.h"

namespace karvex {
namespace {

using namespace marker;

// The cursor a layout walks with: each failed expectation or skip empties it,
// and every later step on an empty cursor fails too.
class Cursor {
 public:
  Cursor(LayoutContext& context, std::int64_t at) : context_(context), at_(at) {}

  // A match leaves the cursor on the marker's FF, so SkipSegment has to come before the next
  // marker can be expected.
  bool Expect(std::uint8_t code) {
    if (at_ && !IsMarker(context_.data, *at_, code)) at_.reset();
    return at_.has_value();
  }
  bool SkipSegment() {
    if (at_) at_ = Skip(context_.data, *at_);
    return at_.has_value();
  }
  // The distance counts from the marker's FF: 2 and 3 are the length field, 4 is the first byte of
  // content.
  bool ExpectByte(std::int64_t distance, int value) {
    if (at_ && ByteAt(context_.data, *at_ + distance) != value) at_.reset();
    return at_.has_value();
  }
  // Unlike Expect, which looks at one place, this searches onward from the cursor and may pass
  // over other segments.
  bool FindMarker(std::uint8_t code) {
    if (at_) at_ = context_.search.FindMarker(*at_, code);
    return at_.has_value();
  }
  std::optional<std::int64_t> FindEnd() {
    if (!at_) return std::nullopt;
    return context_.search.FindEnd(*at_);
  }
  void Fail() { at_.reset(); }
  std::optional<std::int64_t>& At() { return at_; }

 private:
  LayoutContext& context_;
  std::optional<std::int64_t> at_;
};

// The APP0 segment has its usual length 16: 00 10 at P + 4, P + 5.
bool HasApp0Length16(LayoutContext& context, std::int64_t P) {
  // The APP0 marker takes P + 2 and P + 3. Its length counts from P + 4, so a length of 16 puts
  // the next marker at P + 20, where the callers set their cursor.
  return ByteAt(context.data, P + 4) == 0x00 && ByteAt(context.data, P + 5) == 0x10;
}

// Layouts 1 and 2 share their first steps: APP1 at P + 20, APP13 whose
// identifier begins with "Ph", then APP1 again.
Cursor PhotoshopHead(LayoutContext& context, std::int64_t P) {
  Cursor cursor(context, P + 20);
  // The value of the chain is not needed: a failed step has already emptied the cursor, and &&
  // only saves the steps after it. On success the cursor stands on the second APP1, not behind it.
  cursor.Expect(kAPP1) && cursor.SkipSegment() && cursor.Expect(kAPP13) &&
      cursor.ExpectByte(4, 0x50) && cursor.ExpectByte(5, 0x68) && cursor.SkipSegment() &&
      cursor.Expect(kAPP1);
  return cursor;
}

// Layouts 7 to 10 start by stepping over the APP1 segment.
Cursor PastApp1(LayoutContext& context, std::int64_t P) {
  // The marker at P + 2 is not checked here, since LayoutFamily lists these layouts only under the
  // APP1 code.
  Cursor cursor(context, P + 2);
  cursor.SkipSegment();
  return cursor;
}

}  // namespace

std::optional<std::int64_t> App0Photoshop(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PhotoshopHead(context, P);
  // The end search starts at the SOS, so an end marker inside an earlier header segment, such as
  // that of a thumbnail, is not taken for the picture's.
  cursor.SkipSegment() && cursor.Expect(kAPP2) && cursor.SkipSegment() && cursor.Expect(kAPP14) &&
      cursor.FindMarker(kSOS);
  return cursor.FindEnd();
}

// The marker behind the second APP1 tells this layout from App0Photoshop: APP14 here, APP2 there.
std::optional<std::int64_t> App0PhotoshopQuant(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PhotoshopHead(context, P);
  cursor.SkipSegment() && cursor.Expect(kAPP14) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> App0Comment(LayoutContext& context, std::int64_t P) {
  if (!HasApp0Length16(context, P)) return std::nullopt;
  Cursor cursor(context, P + 20);
  cursor.Expect(kCOM) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> App0App12(LayoutContext& context, std::int64_t P) {
  if (!HasApp0Length16(context, P)) return std::nullopt;
  Cursor cursor(context, P + 20);
  // Whatever follows the APP1 is not checked; the end search begins right behind that segment.
  cursor.Expect(kAPP12) && cursor.SkipSegment() && cursor.Expect(kAPP1) && cursor.SkipSegment();
  return cursor.FindEnd();
}

std::optional<std::int64_t> App0Quant(LayoutContext& context, std::int64_t P) {
  if (!HasApp0Length16(context, P)) return std::nullopt;
  Cursor cursor(context, P + 20);
  cursor.Expect(kDQT);
  return cursor.FindEnd();
}

// The catch-all of the family. It first steps over the APPn and COM segments
// that follow the start marker, so that a thumbnail stored inside one of them
// (an Exif APP1 after APP0, say) is never taken for the picture.
std::optional<std::int64_t> App0Any(LayoutContext& context, std::int64_t P) {
  const auto past_headers = context.runs.SkipRun(P + 2);
  if (!past_headers) return std::nullopt;
  Cursor cursor(context, *past_headers);
  cursor.FindMarker(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> App1Quant(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> App1CommentFrame(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kCOM) && cursor.SkipSegment() && cursor.Expect(kSOF0) && cursor.SkipSegment() &&
      cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> App1App13(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kAPP13) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> App1Frame(LayoutContext& context, std::int64_t P) {
  Cursor cursor = PastApp1(context, P);
  cursor.Expect(kSOF0) && cursor.SkipSegment() && cursor.Expect(kDQT);
  return cursor.FindEnd();
}

std::optional<std::int64_t> BareQuant(LayoutContext& context, std::int64_t P) {
  // Choosing the family has already settled that a DQT follows the start marker, so no step is
  // left before the search.
  return context.search.FindEnd(P);
}

std::span<const LayoutEntry> LayoutFamily(int code) {
  // The returned span points into these arrays, so they must be static. Their order counts:
  // App0Any asks for the least and stands last, which gives the narrower layouts their turn first.
  static constexpr std::array<LayoutEntry, 6> kApp0Family{{
      {Layout::App0Photoshop, App0Photoshop},
      {Layout::App0PhotoshopQuant, App0PhotoshopQuant},
      {Layout::App0Comment, App0Comment},
      {Layout::App0App12, App0App12},
      {Layout::App0Quant, App0Quant},
      {Layout::App0Any, App0Any},
  }};
  static constexpr std::array<LayoutEntry, 4> kApp1Family{{
      {Layout::App1Quant, App1Quant},
      {Layout::App1CommentFrame, App1CommentFrame},
      {Layout::App1App13, App1App13},
      {Layout::App1Frame, App1Frame},
  }};
  static constexpr std::array<LayoutEntry, 1> kQuantFamily{{{Layout::BareQuant, BareQuant}}};
  switch (code) {
    case kAPP0:
      return kApp0Family;
    case kAPP1:
      return kApp1Family;
    case kDQT:
      return kQuantFamily;
    default:
      return {};
  }
}

std::string_view LayoutName(Layout layout) {
  // Indexed by the numeric value of Layout, so the names must keep the order of the enum, with
  // entry 0 blank. A value of 13 or more gives "Unknown".
  static constexpr std::array<std::string_view, 13> kNames{
      "",        "App0Photoshop", "App0PhotoshopQuant", "App0Comment", "App0App12", "App0Quant",
      "App0Any", "App1Quant",     "App1CommentFrame",   "App1App13",   "App1Frame", "BareQuant",
      "Stream"};
  const auto index = static_cast<std::size_t>(layout);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

}  // namespace karvex
