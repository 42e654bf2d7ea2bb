#include "jpeg/ScanValidator.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace karvex {

namespace {

// No block of any scan takes more bytes than this (63 AC codes of at most 16
// bits, each with at most 14 bits of value, plus the DC code), so a block is
// only decoded ahead when this much data is buffered and can never run short.
constexpr std::int64_t kMaxBlockBits = std::int64_t{320} * 8;

// Once this many buffered bytes have been read they are dropped.
constexpr std::int64_t kCompactBytes = 1024;

// Within one call to Feed, entropy-coded data gathers until this much more
// than a block's worth is buffered before blocks are decoded: the runs at
// speed are then long, and their setting up and their ends (a branch the
// processor does not foresee) are rare. Before a marker in the data and by
// the time Feed returns, every block that can be is decoded, as if the
// bytes had come one by one.
constexpr std::int64_t kGatherBits = std::int64_t{16384} * 8;

// The most nonzero-coefficient chunks (4 KiB each) a validator keeps for the
// next stream: enough for a 12-megapixel 4:2:0 picture.
constexpr std::size_t kSpareChunks = 1024;

bool IsRestart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// Two upper-case digits, high nibble first: 0xDA gives "DA".
std::string Hex(std::uint8_t code) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[code >> 4], digits[code & 15]};
}

}  // namespace

ScanValidator::ScanValidator() = default;

void ScanValidator::SpareChunks::KeepFrom(std::vector<NonzeroMap>& maps) {
  for (NonzeroMap& map : maps) {
    for (std::shared_ptr<NonzeroChunk>& chunk : map) {
      if (chunks_.size() >= kSpareChunks) return;
      if (chunk && chunk.use_count() == 1) chunks_.push_back(std::move(chunk));
    }
  }
}

std::shared_ptr<ScanValidator::NonzeroChunk> ScanValidator::SpareChunks::Take() {
  if (chunks_.empty()) {
    auto chunk = std::make_shared<NonzeroChunk>();
    chunk->fill(0);
    return chunk;
  }
  std::shared_ptr<NonzeroChunk> chunk = std::move(chunks_.back());
  chunks_.pop_back();
  chunk->fill(0);
  return chunk;
}

void ScanValidator::Reset() {
  // Every member below, as its initialiser in the class gives it. The size
  // stands guard: a member added must be reset here too.
  static_assert(sizeof(ScanValidator) == 1344, "a member added to ScanValidator: reset it here");
  verdict_ = Verdict::Going;
  consumed_ = 0;
  problem_offset_ = -1;
  problem_.clear();
  place_ = Place::Soi0;
  marker_ = 0;
  length_ = 0;
  body_remaining_ = 0;
  keep_body_ = false;
  keep_bytes_ = 0;
  coefficient_bits_.clear();
  quantisation_defined_ = {};
  saw_jfif_ = false;
  saw_adobe_ = false;
  adobe_transform_ = 0;
  body_.clear();
  // Blocks, whose values are kept for an observer, are read only after a
  // frame header.
  if (frame_seen_) values_ = {};
  frame_seen_ = false;
  progressive_ = false;
  precision_ = 8;
  height_ = 0;
  width_ = 0;
  max_horizontal_ = 1;
  max_vertical_ = 1;
  components_.clear();
  // The tables are cleared only where a stream defined one: most tiny
  // pictures define none.
  for (HuffmanTable& table : dc_tables_) {
    if (table.defined()) table = HuffmanTable();
  }
  for (HuffmanTable& table : ac_tables_) {
    if (table.defined()) table = HuffmanTable();
  }
  restart_interval_ = 0;
  scan_seen_ = false;
  spare_chunks_.KeepFrom(nonzero_);
  nonzero_.clear();
  chunk_at_hand_.Forget();
  scan_.clear();
  spectral_start_ = 0;
  spectral_end_ = 63;
  approximation_high_ = 0;
  approximation_low_ = 0;
  scan_restart_interval_ = 0;
  mcus_wide_ = 0;
  total_mcus_ = 0;
  mcus_done_ = 0;
  mcus_in_interval_ = 0;
  next_restart_ = 0;
  scan_member_ = 0;
  block_in_member_ = 0;
  member_blocks_ = {};
  end_of_band_run_ = 0;
  awaiting_marker_ = false;
  tail_end_ = -1;
  dc_predictor_ = {};
  reader_ = BitReader();
  symbol_at_ = 0;
  observer_ = nullptr;
}

// The state after an FF counts too, because until the next byte is seen that FF may be data or the
// start of a marker.
bool ScanValidator::InScanData() const {
  return place_ == Place::ScanData || place_ == Place::ScanDataFF;
}

ScanValidator::Verdict ScanValidator::Feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && verdict_ == Verdict::Going) {
    if (place_ == Place::ScanData && !awaiting_marker_) {
      // Entropy-coded bytes up to the next FF go to the decoder in one piece.
      const std::uint8_t* begin = bytes.data() + i;
      const void* ff = std::memchr(begin, 0xFF, bytes.size() - i);
      const std::size_t run =
          ff != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - begin)
                        : bytes.size() - i;
      if (run > 0) {
        reader_.Append(begin, run, consumed_);
        consumed_ += static_cast<std::int64_t>(run);
        i += run;
        GatherOrDecode();
        if (i == bytes.size() || verdict_ != Verdict::Going || awaiting_marker_) continue;
      }
      // At an FF. A stuffed FF 00 whole within the piece is taken as the two
      // bytes one by one would be; any other goes on below.
      if (i + 1 < bytes.size() && bytes[i + 1] == 0x00) {
        reader_.PushStuffed(consumed_);
        consumed_ += 2;
        i += 2;
        GatherOrDecode();
        continue;
      }
    } else if (place_ == Place::Body && body_remaining_ > 1) {
      // A segment's body up to, not including, its last byte in one step:
      // the part kept copied, the rest passed over. Its last byte is read
      // below, where the segment is finished and any fault found in it lies.
      const std::size_t run =
          std::min(static_cast<std::size_t>(body_remaining_ - 1), bytes.size() - i);
      if (body_.size() < keep_bytes_) {
        const std::size_t keep = std::min(run, keep_bytes_ - body_.size());
        body_.insert(body_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                     bytes.begin() + static_cast<std::ptrdiff_t>(i + keep));
      }
      body_remaining_ -= static_cast<int>(run);
      consumed_ += static_cast<std::int64_t>(run);
      i += run;
      continue;
    }
    ReadByte(bytes[i]);
    if (verdict_ == Verdict::Invalid || verdict_ == Verdict::Unsupported) break;
    ++consumed_;
    ++i;
  }
  if (verdict_ == Verdict::Going && InScanData() && !awaiting_marker_) DecodeAhead();
  return verdict_;
}

void ScanValidator::Fail(std::string problem) {
  if (verdict_ != Verdict::Going) return;
  verdict_ = Verdict::Invalid;
  problem_ = std::move(problem);
  problem_offset_ = consumed_;
}

void ScanValidator::FailInData(std::string problem, std::int64_t bit) {
  if (verdict_ != Verdict::Going) return;
  Fail(std::move(problem));
  problem_offset_ = reader_.StreamOffset(bit >> 3);
}

void ScanValidator::FailSymbol(std::string problem) { FailInData(std::move(problem), symbol_at_); }

void ScanValidator::FailAfterData(std::string problem) {
  // The fill bits of the byte the data ends in may be anything.
  FailInData(std::move(problem), (reader_.Position() + 7) & ~std::int64_t{7});
}

void ScanValidator::ReadByte(std::uint8_t byte) {
  switch (place_) {
    case Place::Soi0:
      if (byte != 0xFF) return Fail("no start marker");
      place_ = Place::Soi1;
      return;
    case Place::Soi1:
      if (byte != 0xD8) return Fail("no start marker");
      place_ = Place::MarkerPrefix;
      return;
    case Place::MarkerPrefix:
      if (byte != 0xFF) return Fail("data where a marker must stand");
      place_ = Place::MarkerCode;
      return;
    case Place::MarkerCode:
      if (byte == 0xFF) return;  // fill byte
      return Marker(byte);
    case Place::Length0:
      length_ = byte << 8;
      place_ = Place::Length1;
      return;
    case Place::Length1:
      length_ |= byte;
      if (length_ < 2) return Fail("segment length " + std::to_string(length_));
      body_remaining_ = length_ - 2;
      body_.clear();
      place_ = Place::Body;
      if (body_remaining_ == 0) SegmentDone();
      return;
    case Place::Body:
      if (body_.size() < keep_bytes_) body_.push_back(byte);
      if (--body_remaining_ == 0) SegmentDone();
      return;
    case Place::ScanData:
      if (byte == 0xFF) {
        place_ = Place::ScanDataFF;
        return;
      }
      return ScanByte(byte, false);
    case Place::ScanDataFF:
      if (byte == 0x00) {
        place_ = Place::ScanData;
        return ScanByte(0xFF, true);
      }
      if (byte == 0xFF) return;  // fill byte before a marker
      // The blocks the data gathered holds come before the marker.
      if (!awaiting_marker_) DecodeAhead();
      if (verdict_ != Verdict::Going) return;
      return ScanMarker(byte);
    case Place::Done:
      return;
  }
}

void ScanValidator::Marker(std::uint8_t code) {
  marker_ = code;
  const std::string name = "marker FF " + Hex(code);
  if (code == 0xD8) return Fail("start marker inside the stream");
  if (code == 0xD9) {
    if (!scan_seen_) return Fail("end marker before any scan");
    verdict_ = Verdict::Complete;
    place_ = Place::Done;
    return;
  }
  if (IsRestart(code)) return Fail("restart marker outside scan data");
  // Codes libjpeg refuses wherever they stand: reserved for extensions (JPG,
  // JPGn) and the hierarchical ones (DHP, EXP).
  if (code == 0xC8 || code == 0xDE || code == 0xDF || (code >= 0xF0 && code <= 0xFD)) {
    return Fail(name + " that no decoder reads");
  }
  const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
  if (frame) {
    if (frame_seen_) return Fail("second frame header");
    if (code != 0xC0 && code != 0xC1 && code != 0xC2) {
      verdict_ = Verdict::Unsupported;
      problem_ = code >= 0xC9                   ? "not checked: arithmetic coding"
                 : code == 0xC3 || code == 0xC7 ? "not checked: lossless coding"
                                                : "not checked: hierarchical coding";
      problem_offset_ = consumed_;
      return;
    }
  } else if (code == 0xDA) {
    if (!frame_seen_) return Fail("scan before the frame header");
  } else if (code == 0xDC) {
    if (!scan_seen_) return Fail(name + " before any scan");
  } else {
    const bool segment = code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD ||
                         code == 0xFE || (code >= 0xE0 && code <= 0xEF);
    if (!segment) return Fail(name + " cannot stand here");
  }
  keep_body_ = frame || code == 0xC4 || code == 0xDA || code == 0xDD || code == 0xDC ||
               code == 0xDB || code == 0xCC;
  // Of a JFIF or Adobe segment only the start a decoder reads.
  keep_bytes_ = keep_body_ ? SIZE_MAX : code == 0xE0 ? 14 : code == 0xEE ? 12 : 0;
  place_ = Place::Length0;
}

void ScanValidator::SegmentDone() {
  place_ = Place::MarkerPrefix;
  const std::uint8_t code = marker_;
  if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
    ParseFrame();
  } else if (code == 0xC4) {
    ParseHuffmanTables();
  } else if (code == 0xDD) {
    ParseRestartInterval();
  } else if (code == 0xDB) {
    ParseQuantisationTables();
  } else if (code == 0xCC) {
    ParseArithmeticConditioning();
  } else if (code == 0xE0) {
    ExamineJfif();
  } else if (code == 0xEE) {
    ExamineAdobe();
  } else if (code == 0xDC) {
    if (body_.size() != 2) Fail("malformed DNL segment");
  } else if (code == 0xDA) {
    if (ParseScan()) place_ = Place::ScanData;
  }
}

// The quantisation tables a DQT segment defines; libjpeg refuses an index
// over 3 and a segment whose length its tables do not fill.
void ScanValidator::ParseQuantisationTables() {
  std::size_t at = 0;
  while (at < body_.size()) {
    const int index = body_[at] & 15;
    // A nonzero high nibble means 64 values of two bytes, otherwise of one. A body with a single
    // one-byte table is 65 bytes long and takes the loop from 0 straight to its end.
    const std::size_t size = (body_[at] >> 4) != 0 ? 128 : 64;
    // The subtraction cannot wrap, because the loop condition leaves at least the index byte. The
    // values themselves are not looked at, only that the table exists.
    if (index > 3 || body_.size() - at - 1 < size) return Fail("malformed quantisation table");
    quantisation_defined_[static_cast<std::size_t>(index)] = true;
    at += 1 + size;
  }
}

// A DAC segment, read by libjpeg whatever the picture's coding: pairs of a
// table (0-15 DC, 16-31 AC) and its value; a DC table's lower bound (low
// nibble) may not exceed its upper one.
void ScanValidator::ParseArithmeticConditioning() {
  if (body_.size() % 2 != 0) return Fail("malformed DAC segment");
  for (std::size_t at = 0; at < body_.size(); at += 2) {
    const int index = body_[at];
    const int value = body_[at + 1];
    if (index > 31) return Fail("DAC segment names table " + std::to_string(index));
    if (index < 16 && (value & 15) > (value >> 4)) {
      return Fail("DAC segment's DC bounds reversed (" + Hex(static_cast<std::uint8_t>(value)) +
                  ")");
    }
  }
}

// libjpeg warns of a JFIF segment of another major version than 1, wherever
// it stands: such a picture is not one that decodes without a word.
void ScanValidator::ExamineJfif() {
  static constexpr std::uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0};
  // A shorter segment or another tag is no fault: other APP0 segments are simply passed over.
  if (body_.size() < 14 || !std::equal(std::begin(kJfif), std::end(kJfif), body_.begin())) return;
  saw_jfif_ = true;
  if (body_[5] != 1) {
    Fail("JFIF version " + std::to_string(body_[5]) + "." + std::to_string(body_[6]) +
         ", which decoders warn of");
  }
}

// An Adobe segment's colour transform, which libjpeg reads before the first
// scan (see ParseScan).
void ScanValidator::ExamineAdobe() {
  static constexpr std::uint8_t kAdobe[] = {'A', 'd', 'o', 'b', 'e'};
  if (body_.size() < 12 || !std::equal(std::begin(kAdobe), std::end(kAdobe), body_.begin())) {
    return;
  }
  saw_adobe_ = true;
  // A later Adobe segment replaces the value of an earlier one.
  adobe_transform_ = body_[11];
}

bool ScanValidator::ParseFrame() {
  const auto& b = body_;
  if (b.size() < 6) return Fail("malformed frame header"), false;
  precision_ = b[0];
  height_ = b[1] << 8 | b[2];
  width_ = b[3] << 8 | b[4];
  const int count = b[5];
  const bool baseline = marker_ == 0xC0;
  if (precision_ != 8 && (baseline || precision_ != 12)) {
    return Fail("sample precision " + std::to_string(precision_)), false;
  }
  // libjpeg as built here decodes 8-bit samples only.
  if (precision_ == 12) {
    verdict_ = Verdict::Unsupported;
    problem_ = "not checked: 12-bit samples";
    problem_offset_ = consumed_;
    return false;
  }
  if (width_ == 0) return Fail("frame width 0"), false;
  if (count < 1 || count > 4 || b.size() != 6 + 3 * static_cast<std::size_t>(count)) {
    if (count > 4 && b.size() == 6 + 3 * static_cast<std::size_t>(count)) {
      verdict_ = Verdict::Unsupported;
      problem_ = "not checked: more than 4 components";
      problem_offset_ = consumed_;
      return false;
    }
    return Fail("malformed frame header"), false;
  }
  components_.clear();
  max_horizontal_ = max_vertical_ = 1;
  for (int i = 0; i < count; ++i) {
    Component c;
    c.id = b[6 + 3 * i];
    c.horizontal = b[7 + 3 * i] >> 4;
    c.vertical = b[7 + 3 * i] & 15;
    c.quantisation = b[8 + 3 * i];
    if (c.horizontal < 1 || c.horizontal > 4 || c.vertical < 1 || c.vertical > 4) {
      return Fail("sampling factors out of range"), false;
    }
    for (const auto& other : components_) {
      if (other.id == c.id) return Fail("two components with one identifier"), false;
    }
    max_horizontal_ = std::max(max_horizontal_, c.horizontal);
    max_vertical_ = std::max(max_vertical_, c.vertical);
    components_.push_back(c);
  }
  // What libjpeg refuses to decode although the format allows it.
  std::string unread;
  if (height_ == 0) unread = "not checked: a height given by a DNL segment";
  if (width_ > 65500 || height_ > 65500) unread = "not checked: more than 65500 pixels a side";
  for (const auto& c : components_) {
    if (max_horizontal_ % c.horizontal != 0 || max_vertical_ % c.vertical != 0) {
      unread = "not checked: fractional sampling";
    }
  }
  if (!unread.empty()) {
    verdict_ = Verdict::Unsupported;
    problem_ = std::move(unread);
    problem_offset_ = consumed_;
    return false;
  }
  for (auto& c : components_) {
    const std::int64_t samples_wide =
        (std::int64_t{width_} * c.horizontal + max_horizontal_ - 1) / max_horizontal_;
    const std::int64_t samples_high =
        (std::int64_t{height_} * c.vertical + max_vertical_ - 1) / max_vertical_;
    c.blocks_wide = static_cast<int>((samples_wide + 7) / 8);
    c.blocks_high = static_cast<int>((samples_high + 7) / 8);
  }
  progressive_ = marker_ == 0xC2;
  frame_seen_ = true;
  if (observer_ != nullptr) {
    std::vector<BlockGrid> grids;
    for (const auto& c : components_) grids.push_back({c.blocks_wide, c.blocks_high});
    observer_->Frame(grids);
  }
  if (progressive_) {
    nonzero_.assign(components_.size(), NonzeroMap{});
    chunk_at_hand_.Forget();
    std::array<int, 64> none;
    none.fill(-1);
    coefficient_bits_.assign(components_.size(), none);
  }
  return true;
}

bool ScanValidator::ParseHuffmanTables() {
  const auto& b = body_;
  std::size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 17) return Fail("malformed Huffman table"), false;
    const int table_class = b[at] >> 4;
    const int id = b[at] & 15;
    if (table_class > 1 || id > 3) return Fail("malformed Huffman table"), false;
    std::array<int, 17> counts{};
    int total = 0;
    for (int length = 1; length <= 16; ++length) {
      counts[length] = b[at + length];
      total += counts[length];
    }
    at += 17;
    if (total > 256 || b.size() - at < static_cast<std::size_t>(total)) {
      return Fail("malformed Huffman table"), false;
    }
    // The counts must fit the code space before anything is filled in: the
    // codes of each length take what the shorter ones leave, and the code of
    // all one bits is never used (a decoder reads the padding as ones).
    std::int64_t codes = 0;
    for (int length = 1; length <= 16; ++length) {
      codes = (codes << 1) + counts[length];
      if (codes >= std::int64_t{1} << length) {
        return Fail("Huffman table with more codes than its lengths allow"), false;
      }
    }
    const HuffmanTable table(table_class == 0 ? HuffmanTable::Class::Dc : HuffmanTable::Class::Ac,
                             counts, std::span(b).subspan(at, static_cast<std::size_t>(total)));
    at += static_cast<std::size_t>(total);
    (table_class == 0 ? dc_tables_ : ac_tables_)[static_cast<std::size_t>(id)] = table;
  }
  return true;
}

bool ScanValidator::ParseRestartInterval() {
  if (body_.size() != 2) return Fail("malformed DRI segment"), false;
  // Takes effect with the next scan, when ParseScan copies it. Zero means no restart markers.
  restart_interval_ = body_[0] << 8 | body_[1];
  return true;
}

bool ScanValidator::ParseScan() {
  const auto& b = body_;
  if (b.empty()) return Fail("malformed scan header"), false;
  const int count = b[0];
  if (count < 1 || count > 4 || b.size() != 4 + 2 * static_cast<std::size_t>(count)) {
    return Fail("malformed scan header"), false;
  }
  // libjpeg settles the colour space at the first scan and warns of an Adobe
  // transform it does not know for the number of components.
  if (!scan_seen_ && saw_adobe_) {
    const std::size_t components = components_.size();
    const bool known = (components == 3 && (saw_jfif_ || adobe_transform_ <= 1)) ||
                       (components == 4 && (adobe_transform_ == 0 || adobe_transform_ == 2)) ||
                       (components != 3 && components != 4);
    if (!known) {
      return Fail("Adobe colour transform " + std::to_string(adobe_transform_) +
                  ", which decoders warn of"),
             false;
    }
  }
  scan_.clear();
  int blocks_per_mcu = 0;
  for (int i = 0; i < count; ++i) {
    ScanComponent sc;
    const int id = b[1 + 2 * i];
    sc.component = -1;
    for (std::size_t c = 0; c < components_.size(); ++c) {
      if (components_[c].id == id) sc.component = static_cast<int>(c);
    }
    if (sc.component < 0) return Fail("scan of a component the frame lacks"), false;
    for (const auto& other : scan_) {
      if (other.component == sc.component) return Fail("component twice in a scan"), false;
    }
    sc.dc_table = b[2 + 2 * i] >> 4;
    sc.ac_table = b[2 + 2 * i] & 15;
    const int limit = marker_ == 0xC0 ? 1 : 3;
    if (sc.dc_table > limit || sc.ac_table > limit) {
      return Fail("Huffman table number out of range"), false;
    }
    const auto& c = components_[static_cast<std::size_t>(sc.component)];
    blocks_per_mcu += c.horizontal * c.vertical;
    member_blocks_[static_cast<std::size_t>(i)] = c.horizontal * c.vertical;
    scan_.push_back(sc);
  }
  if (count > 1 && blocks_per_mcu > 10) return Fail("more than 10 blocks in an MCU"), false;
  spectral_start_ = b[1 + 2 * count];
  spectral_end_ = b[2 + 2 * count];
  approximation_high_ = b[3 + 2 * count] >> 4;
  approximation_low_ = b[3 + 2 * count] & 15;
  if (progressive_) {
    const bool dc = spectral_start_ == 0;
    if (spectral_end_ > 63 || spectral_start_ > spectral_end_ || (dc && spectral_end_ != 0) ||
        (!dc && count != 1) || approximation_high_ > 13 || approximation_low_ > 13 ||
        (approximation_high_ != 0 && approximation_low_ != approximation_high_ - 1)) {
      // A refinement scan sends one bit: the one below the last scan's.
      return Fail("spectral selection or approximation out of range"), false;
    }
  } else if (spectral_start_ != 0 || spectral_end_ != 63 || approximation_high_ != 0 ||
             approximation_low_ != 0) {
    return Fail("spectral selection or approximation out of range"), false;
  }
  // A progressive scan refines what the scans before it left, as libjpeg
  // requires (it warns otherwise): AC bands after the component's first DC
  // scan, each coefficient's successive approximation taken up where the
  // last scan of it stopped.
  if (progressive_) {
    for (const auto& sc : scan_) {
      auto& bits = coefficient_bits_[static_cast<std::size_t>(sc.component)];
      const bool in_order = spectral_start_ == 0 || bits[0] >= 0;
      for (int k = spectral_start_; in_order && k <= spectral_end_; ++k) {
        if (approximation_high_ != std::max(bits[static_cast<std::size_t>(k)], 0)) {
          return Fail("progression out of sequence"), false;
        }
        bits[static_cast<std::size_t>(k)] = approximation_low_;
      }
      if (!in_order) return Fail("progression out of sequence"), false;
    }
  }
  // A component's quantisation table is taken when its first scan starts,
  // and must be defined by then.
  for (const auto& sc : scan_) {
    auto& c = components_[static_cast<std::size_t>(sc.component)];
    if (c.quantisation_taken) continue;
    if (c.quantisation > 3 || !quantisation_defined_[static_cast<std::size_t>(c.quantisation)]) {
      return Fail("scan uses an undefined quantisation table"), false;
    }
    c.quantisation_taken = true;
  }
  // The tables this scan decodes with must be defined.
  for (const auto& sc : scan_) {
    const bool needs_dc = !progressive_ || (spectral_start_ == 0 && approximation_high_ == 0);
    const bool needs_ac = !progressive_ || spectral_start_ > 0;
    if ((needs_dc && !dc_tables_[static_cast<std::size_t>(sc.dc_table)].defined()) ||
        (needs_ac && !ac_tables_[static_cast<std::size_t>(sc.ac_table)].defined())) {
      return Fail("scan uses an undefined Huffman table"), false;
    }
    if (needs_dc && !dc_tables_[static_cast<std::size_t>(sc.dc_table)].dc_values()) {
      return Fail("DC Huffman table with a value over 15"), false;
    }
  }
  if (count == 1) {
    const auto& c = components_[static_cast<std::size_t>(scan_[0].component)];
    mcus_wide_ = c.blocks_wide;
    total_mcus_ = std::int64_t{c.blocks_wide} * c.blocks_high;
  } else {
    mcus_wide_ = (width_ + 8 * max_horizontal_ - 1) / (8 * max_horizontal_);
    const std::int64_t high = (height_ + 8 * max_vertical_ - 1) / (8 * max_vertical_);
    total_mcus_ = mcus_wide_ * high;
  }
  scan_restart_interval_ = restart_interval_;
  mcus_done_ = 0;
  mcus_in_interval_ = 0;
  next_restart_ = 0;
  scan_member_ = 0;
  block_in_member_ = 0;
  end_of_band_run_ = 0;
  awaiting_marker_ = false;
  dc_predictor_.fill(0);
  reader_.Clear();
  return true;
}

void ScanValidator::ScanByte(std::uint8_t byte, bool stuffed) {
  if (stuffed) {
    reader_.PushStuffed(consumed_ - 1);  // the FF before this 00
  } else {
    reader_.Push(byte, consumed_);
  }
  if (awaiting_marker_) {
    if (reader_.Buffered() >= 8) FailAfterData("data where a marker must stand");
    return;
  }
  GatherOrDecode();
}

void ScanValidator::GatherOrDecode() {
  if (reader_.Buffered() >= kMaxBlockBits + kGatherBits) DecodeAhead();
}

void ScanValidator::DecodeAhead() {
  while (!awaiting_marker_ && verdict_ == Verdict::Going && reader_.Buffered() >= kMaxBlockBits) {
    if (!DecodeBlock()) return;
    if (awaiting_marker_ && reader_.Buffered() >= 8) {
      return FailAfterData("data where a marker must stand");
    }
  }
  reader_.Compact(kCompactBytes);
}

void ScanValidator::DecodeTailAtSpeed() {
  const std::int64_t end = reader_.Position() + reader_.Buffered();
  // Room for a block begun at the end and the word's reads after it.
  reader_.Pad(static_cast<std::size_t>(kMaxBlockBits / 8 + 8));
  tail_end_ = end;
  while (!awaiting_marker_ && reader_.Position() <= end) {
    bool decoded;
    if (!progressive_) {
      decoded = FastSequentialBlocks(false);
    } else if (spectral_start_ > 0) {
      decoded = FastAcBlocks(scan_[static_cast<std::size_t>(scan_member_)]);
    } else {
      decoded = approximation_high_ == 0 && FastSequentialBlocks(true);
    }
    if (!decoded) break;
  }
  tail_end_ = -1;
  reader_.Unpad();
}

bool ScanValidator::DecodeToIntervalEnd(const std::string& short_problem) {
  if (!awaiting_marker_ && total_mcus_ != 0 && observer_ == nullptr && precision_ == 8) {
    DecodeTailAtSpeed();
  }
  while (!awaiting_marker_) {
    if (total_mcus_ == 0) {  // height still unknown: whatever is buffered ends the scan
      reader_.Clear();
      return true;
    }
    if (!DecodeBlock()) {
      Fail(short_problem);  // no effect when the block failed for its own reason
      return false;
    }
  }
  if (reader_.Buffered() >= 8) return FailAfterData("data where a marker must stand"), false;
  return true;
}

void ScanValidator::ScanMarker(std::uint8_t code) {
  if (code == 0xD8) return Fail("start marker inside the stream");
  if (IsRestart(code)) {
    if (scan_restart_interval_ == 0) return Fail("restart marker without a restart interval");
    if (!DecodeToIntervalEnd("restart marker before the end of its interval")) return;
    if (total_mcus_ != 0 && mcus_done_ == total_mcus_) {
      return Fail("restart marker after the last MCU");
    }
    if ((code & 7) != next_restart_) {
      return Fail("restart marker " + std::to_string(code & 7) + " where " +
                  std::to_string(next_restart_) + " is due");
    }
    next_restart_ = (next_restart_ + 1) & 7;
    mcus_in_interval_ = 0;
    awaiting_marker_ = false;
    end_of_band_run_ = 0;
    dc_predictor_.fill(0);
    reader_.Clear();
    place_ = Place::ScanData;
    return;
  }
  const std::string early = "scan ends before its last MCU (marker FF " + Hex(code) + ")";
  if (!DecodeToIntervalEnd(early)) return;
  if (total_mcus_ != 0 && mcus_done_ != total_mcus_) return Fail(early);
  scan_seen_ = true;
  reader_.Clear();
  place_ = Place::MarkerCode;
  Marker(code);
}

bool ScanValidator::DecodeBlock() {
  const ScanComponent& sc = scan_[static_cast<std::size_t>(scan_member_)];
  if (observer_ == nullptr && precision_ == 8 && reader_.Buffered() >= kMaxBlockBits) {
    if (progressive_ && spectral_start_ > 0 && end_of_band_run_ > 0) {
      PassBandRun(sc);
      return true;
    }
    if (!progressive_) {
      if (FastSequentialBlocks(false)) return true;
    } else if (spectral_start_ > 0) {
      if (FastAcBlocks(sc)) return true;
    } else if (approximation_high_ != 0) {
      if (scan_member_ == 0 && block_in_member_ == 0 && PassDcRefinement()) return true;
    } else if (FastSequentialBlocks(true)) {
      return true;
    }
  }
  bool ok;
  if (!progressive_) {
    ok = DecodeSequentialBlock(sc);
  } else if (spectral_start_ == 0) {
    ok = approximation_high_ == 0 ? DecodeDcFirst(sc) : (reader_.ReadBit(), true);
  } else {
    const std::int64_t block = mcus_done_;
    ok = approximation_high_ == 0 ? DecodeAcFirst(sc, block) : DecodeAcRefine(sc, block);
  }
  if (!ok) return false;
  if (reader_.Overrun()) return false;
  BlockDone();
  return true;
}

bool ScanValidator::DcInRange(int component) {
  const int limit = 8 << (precision_ - 1);
  const std::int64_t value = std::int64_t{dc_predictor_[static_cast<std::size_t>(component)]}
                             << approximation_low_;
  if (value < -limit || value > limit) return FailSymbol("DC value out of range"), false;
  return true;
}

bool ScanValidator::DecodeSequentialBlock(const ScanComponent& sc) {
  const int max_dc = precision_ == 8 ? 11 : 15;
  const int max_ac = precision_ == 8 ? 10 : 14;
  const int category = DecodeSymbol(dc_tables_[static_cast<std::size_t>(sc.dc_table)]);
  if (category < 0) return reader_.Overrun() ? false : (FailSymbol("invalid Huffman code"), false);
  if (category > max_dc) return FailSymbol("DC category out of range"), false;
  dc_predictor_[static_cast<std::size_t>(sc.component)] += reader_.ReadSigned(category);
  if (!DcInRange(sc.component)) return false;
  if (observer_ != nullptr) {
    values_.fill(0);
    values_[0] = dc_predictor_[static_cast<std::size_t>(sc.component)];
  }
  const HuffmanTable& ac = ac_tables_[static_cast<std::size_t>(sc.ac_table)];
  int k = 1;
  while (k < 64) {
    const int symbol = DecodeSymbol(ac);
    if (symbol < 0) return reader_.Overrun() ? false : (FailSymbol("invalid Huffman code"), false);
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run != 15) break;  // end of block
      k += 16;
      if (k > 64) return FailSymbol("more than 64 coefficients in a block"), false;
      continue;
    }
    k += run;
    if (k > 63) return FailSymbol("more than 64 coefficients in a block"), false;
    if (size > max_ac) return FailSymbol("AC category out of range"), false;
    if (observer_ != nullptr) {
      values_[static_cast<std::size_t>(k)] = reader_.ReadSigned(size);
    } else {
      reader_.ReadBits(size);
    }
    ++k;
  }
  if (observer_ != nullptr && !reader_.Overrun()) TellBlock(sc, 0, 63);
  return true;
}

bool ScanValidator::DecodeDcFirst(const ScanComponent& sc) {
  const int max_dc = precision_ == 8 ? 11 : 15;
  const int category = DecodeSymbol(dc_tables_[static_cast<std::size_t>(sc.dc_table)]);
  if (category < 0) return reader_.Overrun() ? false : (FailSymbol("invalid Huffman code"), false);
  if (category > max_dc) return FailSymbol("DC category out of range"), false;
  dc_predictor_[static_cast<std::size_t>(sc.component)] += reader_.ReadSigned(category);
  if (!DcInRange(sc.component)) return false;
  if (observer_ != nullptr && !reader_.Overrun()) {
    values_[0] = dc_predictor_[static_cast<std::size_t>(sc.component)] * (1 << approximation_low_);
    TellBlock(sc, 0, 0);
  }
  return true;
}

bool ScanValidator::DecodeAcFirst(const ScanComponent& sc, std::int64_t block) {
  if (observer_ != nullptr) values_.fill(0);
  if (end_of_band_run_ > 0) {
    --end_of_band_run_;
    if (observer_ != nullptr) TellBlock(sc, spectral_start_, spectral_end_);
    return true;
  }
  const int max_ac = precision_ == 8 ? 10 : 14;
  const HuffmanTable& ac = ac_tables_[static_cast<std::size_t>(sc.ac_table)];
  std::uint64_t nonzero = Nonzero(sc.component, block);
  int k = spectral_start_;
  while (k <= spectral_end_) {
    const int symbol = DecodeSymbol(ac);
    if (symbol < 0) return reader_.Overrun() ? false : (FailSymbol("invalid Huffman code"), false);
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run == 15) {
        k += 16;
        if (k > spectral_end_ + 1) {
          return FailSymbol("more coefficients than the band holds"), false;
        }
        continue;
      }
      end_of_band_run_ = (1 << run) - 1;
      if (run) end_of_band_run_ += reader_.ReadBits(run);
      break;
    }
    k += run;
    if (k > spectral_end_) return FailSymbol("more coefficients than the band holds"), false;
    if (size > max_ac) return FailSymbol("AC category out of range"), false;
    if (observer_ != nullptr) {
      values_[static_cast<std::size_t>(k)] = reader_.ReadSigned(size) * (1 << approximation_low_);
    } else {
      reader_.ReadBits(size);
    }
    nonzero |= std::uint64_t{1} << k;
    ++k;
  }
  SetNonzero(sc.component, block, nonzero);
  if (observer_ != nullptr && !reader_.Overrun()) TellBlock(sc, spectral_start_, spectral_end_);
  return true;
}

bool ScanValidator::DecodeAcRefine(const ScanComponent& sc, std::int64_t block) {
  const HuffmanTable& ac = ac_tables_[static_cast<std::size_t>(sc.ac_table)];
  std::uint64_t nonzero = Nonzero(sc.component, block);
  const std::uint64_t before = nonzero;
  if (observer_ != nullptr) values_.fill(0);
  int k = spectral_start_;
  if (end_of_band_run_ == 0) {
    for (; k <= spectral_end_; ++k) {
      const int symbol = DecodeSymbol(ac);
      if (symbol < 0) {
        return reader_.Overrun() ? false : (FailSymbol("invalid Huffman code"), false);
      }
      int run = symbol >> 4;
      const int size = symbol & 15;
      int sign = 0;
      if (size != 0) {
        if (size != 1) {
          return FailSymbol("refinement code of category " + std::to_string(size)), false;
        }
        sign = reader_.ReadBit();
      } else if (run != 15) {
        end_of_band_run_ = 1 << run;
        if (run) end_of_band_run_ += reader_.ReadBits(run);
        break;
      }
      // Skip `run` zero coefficients; every nonzero one passed gets a correction bit.
      do {
        if (nonzero >> k & 1) {
          reader_.ReadBit();
        } else if (--run < 0) {
          break;
        }
        ++k;
      } while (k <= spectral_end_);
      if (size != 0) {
        if (k > spectral_end_) return FailSymbol("more coefficients than the band holds"), false;
        nonzero |= std::uint64_t{1} << k;
        if (observer_ != nullptr) {
          values_[static_cast<std::size_t>(k)] = (sign ? 1 : -1) * (1 << approximation_low_);
        }
      }
    }
  }
  if (end_of_band_run_ > 0) {
    for (; k <= spectral_end_; ++k) {
      if (nonzero >> k & 1) reader_.ReadBit();
    }
    --end_of_band_run_;
  }
  if (nonzero != before) SetNonzero(sc.component, block, nonzero);
  if (observer_ != nullptr && !reader_.Overrun())
    TellBlock(sc, spectral_start_, spectral_end_, true);
  return true;
}

namespace {

// The bits of a block being decoded at speed: a 64-bit word taken from the
// reader's bytes, topped up a word at a time. The caller has made sure the
// block cannot reach the end of the bytes buffered.
class FastBits {
 public:
  explicit FastBits(const BitReader& reader) : data_(reader.Data()) { Start(reader.Position()); }
  // At least 56 bits of data at the top of the word. It is topped up every
  // time, without a branch: whole bytes are or-ed in below the bits left.
  std::uint64_t Word() {
    word_ |= Load(next_) >> valid_;
    next_ += (63 - valid_) >> 3;
    valid_ |= 56;
    return word_;
  }
  // The word as it stands, without a top-up: the bits taken since the last
  // Word() must leave at least as many as the caller reads.
  std::uint64_t Peek() const { return word_; }
  // Takes bits seen in the word.
  void Consume(int count) {
    word_ <<= count;
    valid_ -= count;
  }
  // Passes over any number of bits, which the word may not hold.
  void Pass(int count) {
    if (count <= valid_) {
      Consume(count);
    } else {
      Start(Position() + count);
    }
  }
  // The same, leaving at least `keep` (up to 49) bits in the word.
  void PassKeeping(int count, int keep) {
    if (count <= valid_ - keep) {
      Consume(count);
    } else {
      Start(Position() + count);
    }
  }
  // The same for a caller that looks up the next kLookupBits bits after
  // those passed, leaving at least as many in the word: returns them, taken
  // by `Field` from the word as it stood before the pass (`look`: where, as
  // a bit field extraction's operand), beside the pass instead of after it.
  template <std::uint64_t (*Field)(std::uint64_t, int)>
  std::uint64_t PassLooking(int count, int look) {
    if (count <= valid_ - HuffmanTable::kLookupBits) {
      const std::uint64_t next = Field(word_, look);
      Consume(count);
      return next;
    }
    Start(Position() + count);
    return word_ >> (64 - HuffmanTable::kLookupBits);
  }
  std::int64_t Position() const { return next_ * 8 - valid_; }

 private:
  std::uint64_t Load(std::int64_t at) const {
    std::uint64_t word;
    std::memcpy(&word, data_ + at, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  void Start(std::int64_t position) {
    next_ = position >> 3;
    word_ = 0;
    valid_ = 0;
    Word();
    Consume(static_cast<int>(position & 7));
  }

  const std::uint8_t* data_;
  std::int64_t next_ = 0;  // the next byte to take into the word
  std::uint64_t word_ = 0;
  int valid_ = 0;
};

// The DC difference at the top of the bits (consumed), or false; `entries`
// are the table's look-up.
[[gnu::always_inline]] inline bool FastDc(FastBits& bits, const HuffmanTable::Entry* entries,
                                          const HuffmanTable& table, int& difference) {
  const std::uint64_t window = bits.Word();
  const HuffmanTable::Entry& entry =
      entries[static_cast<std::size_t>(window >> (64 - HuffmanTable::kLookupBits))];
  if (entry.total != 0) {
    bits.Consume(entry.total);
    difference = entry.payload;
    return true;
  }
  int length = 0;
  int category = 0;
  if (!table.Decode(window, length, category) || category > HuffmanTable::kMaxDcCategory) {
    return false;
  }
  if (category == 0) {
    difference = 0;
  } else {
    const auto raw = static_cast<int>((window << length) >> (64 - category));
    difference = raw < (1 << (category - 1)) ? raw - (1 << category) + 1 : raw;
  }
  bits.Consume(length + category);
  return true;
}

// The same from the table.
[[gnu::always_inline]] inline bool FastDc(FastBits& bits, const HuffmanTable& table,
                                          int& difference) {
  return FastDc(bits, table.Entries(), table, difference);
}

// Where a refinement's run of zeros ends: the zero coefficient after the
// run of zeros `symbol` gives (its refinement look-up) among the
// coefficients `rest` of the band, those from `k` on (64 when the band ends
// first), and how many nonzero ones lie before it, each with a correction
// bit. Where the run ends within the band, the coefficients passed are the
// run's zeros and the nonzero ones, so their count comes from where it ends
// with no count of bits after it.
//
// With them, `look` tells where the next symbol's look-up lies in the word
// once `corrections` bits are passed, as a bit field extraction's operand
// (kLookupBits << 8 and the field's first bit): worked out from where the
// run ends in one step, not from the count after it.
struct RunEnd {
  int stop;
  int corrections;
  int look;
};

constexpr int kLookField = HuffmanTable::kLookupBits << 8 | (64 - HuffmanTable::kLookupBits);

int RefineRun(std::uint32_t symbol) {
  return static_cast<int>(symbol >> HuffmanTable::kRefineRunShift & HuffmanTable::kRefineRun);
}

RunEnd FindRunEndPlain(std::uint64_t nonzero, std::uint64_t rest, int k, std::uint32_t symbol) {
  const int run = RefineRun(symbol);
  std::uint64_t zeros = ~nonzero & rest;
  for (int left = run; left > 0 && zeros != 0; --left) zeros &= zeros - 1;
  if (zeros == 0) {
    const int all = std::popcount(nonzero & rest);
    return {64, all, kLookField - all};
  }
  const int stop = std::countr_zero(zeros);
  return {stop, stop - k - run, kLookField + k + run - stop};
}

#if defined(__x86_64__)
// The same with the processor's bit deposit and population count, which do
// it without a branch. The look-up's low bits are the run as a single bit,
// which the deposit puts on the zero the run ends on; the bits above them
// land on later zeros, if any, and the lowest bit set is the one sought.
__attribute__((target("bmi,bmi2,popcnt"))) RunEnd FindRunEndBmi2(std::uint64_t nonzero,
                                                                 std::uint64_t rest, int k,
                                                                 std::uint32_t symbol) {
  const std::uint64_t zeros = ~nonzero & rest;
  // Taken beside the deposit, one subtraction after it.
  const int before = k + RefineRun(symbol);
  const std::uint64_t at = __builtin_ia32_pdep_di(symbol, zeros);
  const auto stop = static_cast<int>(__builtin_ia32_tzcnt_u64(at));  // 64 when none
  const int all = __builtin_popcountll(nonzero & rest);
  if (at == 0) return {stop, all, kLookField - all};
  return {stop, stop - before, kLookField + before - stop};
}

// The bit field of `word` that `control` gives (its length times 256 plus
// its first bit), by the processor's bit field extraction, which takes the
// two in one operand; only called where the processor has it.
[[gnu::always_inline]] inline std::uint64_t FieldBmi(std::uint64_t word, int control) {
  std::uint64_t field;
  asm("bextr %2, %1, %0"
      : "=r"(field)
      : "r"(word), "r"(static_cast<std::uint64_t>(static_cast<std::uint32_t>(control))));
  return field;
}

RunEnd (*const kFindRunEnd)(std::uint64_t, std::uint64_t, int, std::uint32_t) = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") ? FindRunEndBmi2
                                                                            : FindRunEndPlain;
}();
#else
RunEnd (*const kFindRunEnd)(std::uint64_t, std::uint64_t, int, std::uint32_t) = FindRunEndPlain;
#endif

// The same without it.
[[gnu::always_inline]] inline std::uint64_t FieldPlain(std::uint64_t word, int control) {
  return word >> (control & 63) & ((std::uint64_t{1} << (control >> 8)) - 1);
}

// Whether a DC value, shifted by the point transform, lies within what an
// 8-bit picture can code (as DcInRange).
bool DcFits(int value, int approximation_low) {
  const std::int64_t shifted = std::int64_t{value} << approximation_low;
  return shifted >= -1024 && shifted <= 1024;
}

}  // namespace

namespace {

// What a block of a sequential scan is decoded with, at hand: its tables,
// their look-ups and the AC table's steps, and its component.
struct SequentialTables {
  // What every block needs, kept in registers from block to block.
  struct LookUps {
    const HuffmanTable::Entry* dc_entries;
    const HuffmanTable::Entry* entries;
    const std::uint16_t* steps;
    int component;
  };
  LookUps look_ups;
  // What only a code longer than the look-ups needs, left in memory.
  const HuffmanTable* dc;
  const HuffmanTable* ac;
};

// A block of a sequential scan from `bits`, its DC predictor `predictor_out`
// moved on; false, with nothing changed, when the plain decoding must look.
[[gnu::always_inline]] inline bool SequentialBlock(FastBits& bits_out,
                                                   const SequentialTables::LookUps& look_ups,
                                                   const SequentialTables& tables,
                                                   int& predictor_out) {
  FastBits bits = bits_out;
  int difference = 0;
  if (!FastDc(bits, look_ups.dc_entries, *tables.dc, difference)) return false;
  const int predictor = predictor_out + difference;
  if (!DcFits(predictor, 0)) return false;
  const HuffmanTable& ac = *tables.ac;
  const HuffmanTable::Entry* entries = look_ups.entries;
  const std::uint16_t* steps = look_ups.steps;
  int k = 1;
  while (k < 64) {
    // One to three symbols at once, where the block has room for them. A
    // step takes at most 22 bits (a code within the step's bits and its
    // value bits), so a second one needs no top-up of the word before it,
    // and the two leave the 12 bits of the next step's look-up: that look-up
    // is made from the word as it stands, while the top-up the bits after it
    // need goes on beside it instead of before it.
    unsigned step = steps[bits.Peek() >> (64 - HuffmanTable::kStepBits)];
    std::uint64_t window = bits.Word();
    int along = static_cast<int>(step >> HuffmanTable::kStepAlongShift & 63);
    if (step != 0 && k + along <= 64) {
      bits.Consume(static_cast<int>(step & HuffmanTable::kStepBitsTaken));
      k += along;
      if ((step & HuffmanTable::kStepEndsBlock) != 0) break;
      window = bits.Peek();
      step = steps[window >> (64 - HuffmanTable::kStepBits)];
      along = static_cast<int>(step >> HuffmanTable::kStepAlongShift & 63);
      if (step == 0 || k + along > 64) continue;
      bits.Consume(static_cast<int>(step & HuffmanTable::kStepBitsTaken));
      k += along;
      if ((step & HuffmanTable::kStepEndsBlock) != 0) break;
      continue;
    }
    const HuffmanTable::Entry& entry =
        entries[static_cast<std::size_t>(window >> (64 - HuffmanTable::kLookupBits))];
    if (entry.total != 0) {
      // A coefficient, its code and value in the look-up.
      k += (entry.payload >> 4) + 1;
      if (k > 64) return false;
      bits.Consume(entry.total);
      continue;
    }
    int length = 0;
    int symbol = 0;
    if (!ac.Decode(window, length, symbol)) return false;
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      bits.Consume(length);
      if (run != 15) break;  // end of block
      k += 16;
      if (k > 64) return false;
      continue;
    }
    k += run + 1;
    if (k > 64 || size > HuffmanTable::kMaxAcCategory) return false;
    bits.Consume(length + size);
  }
  bits_out = bits;
  predictor_out = predictor;
  return true;
}

// A block of a first DC scan from `bits`, as SequentialBlock.
bool DcFirstBlock(FastBits& bits_out, const HuffmanTable& dc, int approximation_low,
                  int& predictor_out) {
  FastBits bits = bits_out;
  int difference = 0;
  if (!FastDc(bits, dc, difference)) return false;
  const int predictor = predictor_out + difference;
  if (!DcFits(predictor, approximation_low)) return false;
  bits_out = bits;
  predictor_out = predictor;
  return true;
}

}  // namespace

std::int64_t ScanValidator::McusBeforeMarker() const {
  std::int64_t left =
      total_mcus_ != 0 ? total_mcus_ - mcus_done_ : std::numeric_limits<std::int64_t>::max();
  if (scan_restart_interval_ != 0) {
    left = std::min<std::int64_t>(left, scan_restart_interval_ - mcus_in_interval_);
  }
  return left;
}

bool ScanValidator::FastSequentialBlocks(bool dc_only) {
  if (!dc_only) return FastSequentialRun();
  FastBits bits(reader_);
  // No block is begun closer than a block's worth of bits to the end of
  // what is buffered.
  const std::int64_t last_start = reader_.Position() + reader_.Buffered() - kMaxBlockBits;
  const std::int64_t left = McusBeforeMarker();
  const auto members = static_cast<int>(scan_.size());
  std::array<int, 4> predictors = dc_predictor_;
  int member = scan_member_;
  int block_in_member = block_in_member_;
  std::int64_t mcus = 0;
  bool any = false;
  const std::int64_t last_end =
      tail_end_ >= 0 ? tail_end_ : std::numeric_limits<std::int64_t>::max();
  while (mcus < left && bits.Position() <= last_start) {
    const ScanComponent& sc = scan_[static_cast<std::size_t>(member)];
    const HuffmanTable& dc = dc_tables_[static_cast<std::size_t>(sc.dc_table)];
    int& predictor = predictors[static_cast<std::size_t>(sc.component)];
    FastBits next = bits;
    int next_predictor = predictor;
    if (!DcFirstBlock(next, dc, approximation_low_, next_predictor)) break;
    if (next.Position() > last_end) break;
    bits = next;
    predictor = next_predictor;
    any = true;
    // As BlockDone counts blocks and MCUs.
    if (members == 1) {
      ++mcus;
    } else if (++block_in_member == member_blocks_[static_cast<std::size_t>(member)]) {
      block_in_member = 0;
      if (++member == members) {
        member = 0;
        ++mcus;
      }
    }
  }
  if (!any) return false;
  reader_.MoveTo(bits.Position());
  dc_predictor_ = predictors;
  scan_member_ = member;
  block_in_member_ = block_in_member;
  mcus_done_ += mcus;
  mcus_in_interval_ += static_cast<int>(mcus);
  if (mcus == left) awaiting_marker_ = true;
  return true;
}

bool ScanValidator::FastSequentialRun() {
  // The blocks of an MCU in their order, each one's tables at hand (a scan
  // of one component has one block in an MCU, whatever its sampling).
  std::array<SequentialTables, 10> blocks{};
  int count = 0;
  int slot = 0;  // the block the run begins with
  for (std::size_t member = 0; member < scan_.size(); ++member) {
    const ScanComponent& sc = scan_[member];
    const HuffmanTable& dc = dc_tables_[static_cast<std::size_t>(sc.dc_table)];
    HuffmanTable& ac = ac_tables_[static_cast<std::size_t>(sc.ac_table)];
    if (!ac.HasSteps()) ac.PrepareSteps();
    if (static_cast<int>(member) == scan_member_) slot = count + block_in_member_;
    const int in_mcu = scan_.size() == 1 ? 1 : member_blocks_[member];
    for (int i = 0; i < in_mcu; ++i) {
      blocks[static_cast<std::size_t>(count++)] = {
          {dc.Entries(), ac.Entries(), ac.Steps(), sc.component}, &dc, &ac};
    }
  }
  FastBits bits(reader_);
  // No block is begun closer than a block's worth of bits to the end of
  // what is buffered.
  const std::int64_t last_start = reader_.Position() + reader_.Buffered() - kMaxBlockBits;
  const std::int64_t left = McusBeforeMarker();
  const std::int64_t last_end =
      tail_end_ >= 0 ? tail_end_ : std::numeric_limits<std::int64_t>::max();
  std::array<int, 4> predictors = dc_predictor_;
  std::int64_t mcus = 0;
  bool any = false;
  // The next block's tables are fetched while this one is decoded, so that
  // after a block's end, a branch the processor cannot foresee, they are at
  // hand for its first look-up.
  SequentialTables::LookUps look_ups = blocks[static_cast<std::size_t>(slot)].look_ups;
  while (mcus < left && bits.Position() <= last_start) {
    const int next_slot = slot + 1 == count ? 0 : slot + 1;
    const SequentialTables::LookUps next_look_ups =
        blocks[static_cast<std::size_t>(next_slot)].look_ups;
    int& predictor = predictors[static_cast<std::size_t>(look_ups.component)];
    FastBits next = bits;
    int next_predictor = predictor;
    if (!SequentialBlock(next, look_ups, blocks[static_cast<std::size_t>(slot)], next_predictor) ||
        next.Position() > last_end) {
      break;
    }
    bits = next;
    predictor = next_predictor;
    any = true;
    // As BlockDone counts blocks and MCUs.
    slot = next_slot;
    look_ups = next_look_ups;
    if (slot == 0) ++mcus;
  }
  if (!any) return false;
  reader_.MoveTo(bits.Position());
  dc_predictor_ = predictors;
  std::size_t member = 0;
  if (scan_.size() > 1) {
    while (slot >= member_blocks_[member]) slot -= member_blocks_[member++];
  }
  scan_member_ = static_cast<int>(member);
  block_in_member_ = slot;
  mcus_done_ += mcus;
  mcus_in_interval_ += static_cast<int>(mcus);
  if (mcus == left) awaiting_marker_ = true;
  return true;
}

namespace {

// The blocks after this one that the end of band ending `step` covers, its
// count's bits (in the word, after the step's) consumed.
int BandStepRun(FastBits& bits, std::uint64_t step) {
  const int run = static_cast<int>(step >> HuffmanTable::kBandStepRunBitsShift & 15);
  if (run == 0) return 0;
  const auto count = static_cast<int>(bits.Peek() >> (64 - run));
  bits.Consume(run);
  return (1 << run) - 1 + count;
}

// A block of a first AC scan from `bits`: the band's coefficients [`start`,
// `end`], those coded marked in `nonzero_out`, the end-of-band run it starts
// (the blocks after it) in `end_of_band_run_out`; false, with nothing
// changed, when the plain decoding must look. `entries` and `steps` are the
// table's look-up and band steps, fetched once for many blocks.
bool AcFirstBlock(FastBits& bits_out, const HuffmanTable& ac, const HuffmanTable::Entry* entries,
                  const std::uint64_t* steps, std::uint64_t& nonzero_out, int& end_of_band_run_out,
                  int start, int end) {
  FastBits bits = bits_out;
  std::uint64_t nonzero = nonzero_out;
  int end_of_band_run = 0;
  int k = start;
  // As in a sequential block, each step is looked up from the word as it
  // stands, which two steps that do not end the band leave holding its bits.
  bits.Word();
  while (k <= end) {
    // One to three symbols at once, where the band has room for them; two
    // steps take at most 48 bits (the second's end-of-band count among
    // them), within the word's 56.
    std::uint64_t step = steps[bits.Peek() >> (64 - HuffmanTable::kStepBits)];
    std::uint64_t window = bits.Word();
    int along = static_cast<int>(step >> HuffmanTable::kStepAlongShift & 63);
    if (step != 0 && k + along <= end + 1) {
      bits.Consume(static_cast<int>(step & HuffmanTable::kStepBitsTaken));
      nonzero |= (step >> HuffmanTable::kBandStepPlacesShift) << k;
      k += along;
      if ((step & HuffmanTable::kStepEndsBlock) != 0) {
        end_of_band_run = BandStepRun(bits, step);
        break;
      }
      window = bits.Peek();
      step = steps[window >> (64 - HuffmanTable::kStepBits)];
      along = static_cast<int>(step >> HuffmanTable::kStepAlongShift & 63);
      if (step == 0 || k + along > end + 1) continue;
      bits.Consume(static_cast<int>(step & HuffmanTable::kStepBitsTaken));
      nonzero |= (step >> HuffmanTable::kBandStepPlacesShift) << k;
      k += along;
      if ((step & HuffmanTable::kStepEndsBlock) != 0) {
        end_of_band_run = BandStepRun(bits, step);
        break;
      }
      continue;
    }
    const HuffmanTable::Entry& entry =
        entries[static_cast<std::size_t>(window >> (64 - HuffmanTable::kLookupBits))];
    if (entry.total != 0) {
      k += entry.payload >> 4;
      if (k > end) return false;
      nonzero |= std::uint64_t{1} << k;
      ++k;
      bits.Consume(entry.total);
      continue;
    }
    int length = 0;
    int symbol = 0;
    if (!ac.Decode(window, length, symbol)) return false;
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run == 15) {
        bits.Consume(length);
        k += 16;
        if (k > end + 1) return false;
        continue;
      }
      end_of_band_run = (1 << run) - 1;
      if (run != 0) end_of_band_run += static_cast<int>((window << length) >> (64 - run));
      bits.Consume(length + run);
      break;
    }
    k += run;
    if (k > end || size > HuffmanTable::kMaxAcCategory) return false;
    nonzero |= std::uint64_t{1} << k;
    ++k;
    bits.Consume(length + size);
  }
  bits_out = bits;
  nonzero_out = nonzero;
  end_of_band_run_out = end_of_band_run;
  return true;
}

}  // namespace

namespace {

// A block of an AC refinement scan from `bits`: the band's coefficients
// [`start`, `end`] with `nonzero` those that already are, and the end-of-band
// run left by the block before; false when the plain decoding must look.
// `symbols` is the table's refinement look-up, fetched once for many blocks.
template <RunEnd (*FindRunEnd)(std::uint64_t, std::uint64_t, int, std::uint32_t),
          std::uint64_t (*Field)(std::uint64_t, int)>
[[gnu::always_inline]] inline bool RefineBlock(FastBits& bits_out, const HuffmanTable& ac,
                                               const std::uint32_t* symbols,
                                               std::uint64_t& nonzero_out, int& end_of_band_run_out,
                                               int start, int end) {
  // Worked on in locals, which nothing else can change behind their backs.
  FastBits bits = bits_out;
  std::uint64_t nonzero = nonzero_out;
  int end_of_band_run = end_of_band_run_out;
  int k = start;
  const std::uint64_t band = (~std::uint64_t{0} << start) & (~std::uint64_t{0} >> (63 - end));
  if (end_of_band_run == 0) {
    // Each look-up is made from the word as it stands, which holds its bits
    // (each symbol leaves them), while the top-up the bits after it need
    // goes on beside it instead of before it.
    bits.Word();
    // The next symbol's look-up: after correction bits, taken from the
    // word before they are passed, one shift fewer on the way from one
    // look-up to the next.
    std::uint64_t look = bits.Peek() >> (64 - HuffmanTable::kLookupBits);
    for (; k <= end; ++k) {
      std::uint32_t symbol = symbols[look];
      const std::uint64_t window = bits.Word();
      if (symbol == 0) {
        int length = 0;
        int decoded = 0;
        if (!ac.Decode(window, length, decoded)) return false;
        symbol = HuffmanTable::RefinementSymbol(length, decoded);
        if (symbol == 0) return false;
      }
      const int run = RefineRun(symbol);
      const int taken =
          static_cast<int>(symbol >> HuffmanTable::kRefineTakenShift & HuffmanTable::kRefineTaken);
      if ((symbol & HuffmanTable::kRefineEndOfBand) != 0) {
        end_of_band_run = 1 << run;
        if (run != 0) end_of_band_run += static_cast<int>((window << taken) >> (64 - run));
        bits.Consume(taken + run);
        break;
      }
      // The code (and a new coefficient's sign); then `run` zero
      // coefficients skipped, to the zero after them (or the band's end):
      // every nonzero one passed has a correction bit.
      bits.Consume(taken);
      const RunEnd found = FindRunEnd(nonzero, (~std::uint64_t{0} << k) & band, k, symbol);
      look = bits.PassLooking<Field>(found.corrections, found.look);
      k = found.stop < 64 ? found.stop : end + 1;
      if ((symbol & HuffmanTable::kRefineNew) != 0) {
        if (k > end) return false;
        nonzero |= std::uint64_t{1} << k;
      }
    }
  }
  if (end_of_band_run > 0) {
    // The rest of the band: a correction bit for each nonzero coefficient.
    if (k <= end) {
      bits.Pass(std::popcount(nonzero & (~std::uint64_t{0} << k) & band));
    }
    --end_of_band_run;
  }
  bits_out = bits;
  nonzero_out = nonzero;
  end_of_band_run_out = end_of_band_run;
  return true;
}

// Blocks of an AC refinement scan from `bits`, the `count` whose nonzero
// bits are `slots` (within one chunk), for as long as each decodes cleanly
// and begins no later than bit `last_start`: how many did.
template <RunEnd (*FindRunEnd)(std::uint64_t, std::uint64_t, int, std::uint32_t),
          std::uint64_t (*Field)(std::uint64_t, int)>
[[gnu::always_inline]] inline std::int64_t RefineBlocks(
    FastBits& bits_out, const HuffmanTable& ac, std::uint64_t* slots, std::int64_t count,
    std::int64_t last_start, std::int64_t last_end, int& end_of_band_run_out, int start, int end) {
  const std::uint64_t band = (~std::uint64_t{0} << start) & (~std::uint64_t{0} >> (63 - end));
  // In locals, kept in registers from block to block: the caller's, behind
  // references, might share memory with the slots written.
  FastBits bits = bits_out;
  int run = end_of_band_run_out;
  const std::uint32_t* symbols = ac.Refinement();
  std::int64_t done = 0;
  while (done < count && bits.Position() <= last_start) {
    if (run > 0) {
      // Within an end-of-band run: a correction bit for each nonzero
      // coefficient of the band, the run's blocks counted up together and
      // passed over at once.
      const std::int64_t first = done;
      const std::int64_t until = std::min<std::int64_t>(count, done + run);
      const std::int64_t from = bits.Position();
      std::int64_t position = from;
      for (; done < until && position <= last_start; ++done) {
        const std::int64_t after = position + std::popcount(slots[done] & band);
        if (after > last_end) break;
        position = after;
      }
      bits.Pass(static_cast<int>(position - from));
      run -= static_cast<int>(done - first);
      if (done < until) break;
      continue;
    }
    FastBits next = bits;
    std::uint64_t nonzero = slots[done];
    int next_run = run;
    if (!RefineBlock<FindRunEnd, Field>(next, ac, symbols, nonzero, next_run, start, end)) break;
    if (next.Position() > last_end) break;
    bits = next;
    run = next_run;
    slots[done] = nonzero;
    ++done;
  }
  bits_out = bits;
  end_of_band_run_out = run;
  return done;
}

std::int64_t RefineBlocksPlain(FastBits& bits, const HuffmanTable& ac, std::uint64_t* slots,
                               std::int64_t count, std::int64_t last_start, std::int64_t last_end,
                               int& end_of_band_run, int start, int end) {
  return RefineBlocks<FindRunEndPlain, FieldPlain>(bits, ac, slots, count, last_start, last_end,
                                                   end_of_band_run, start, end);
}

#if defined(__x86_64__)
__attribute__((target("bmi,bmi2,popcnt"))) std::int64_t RefineBlocksBmi2(
    FastBits& bits, const HuffmanTable& ac, std::uint64_t* slots, std::int64_t count,
    std::int64_t last_start, std::int64_t last_end, int& end_of_band_run, int start, int end) {
  return RefineBlocks<FindRunEndBmi2, FieldBmi>(bits, ac, slots, count, last_start, last_end,
                                                end_of_band_run, start, end);
}
#endif

std::int64_t (*const kRefineBlocks)(FastBits&, const HuffmanTable&, std::uint64_t*, std::int64_t,
                                    std::int64_t, std::int64_t, int&, int, int) =
#if defined(__x86_64__)
    kFindRunEnd == FindRunEndBmi2 ? RefineBlocksBmi2 :
#endif
                                  RefineBlocksPlain;

}  // namespace

bool ScanValidator::FastAcBlocks(const ScanComponent& sc) {
  HuffmanTable& ac = ac_tables_[static_cast<std::size_t>(sc.ac_table)];
  const bool refinement = approximation_high_ != 0;
  if (refinement && !ac.HasRefinement()) ac.PrepareRefinement();
  if (!refinement && !ac.HasBandSteps()) ac.PrepareBandSteps();
  FastBits bits(reader_);
  // No block is begun closer than a block's worth of bits to the end of
  // what is buffered.
  const std::int64_t last_start = reader_.Position() + reader_.Buffered() - kMaxBlockBits;
  // The blocks before a marker is due (a scan of AC coefficients holds one
  // component: a block is an MCU).
  const std::int64_t left = McusBeforeMarker();
  const std::int64_t last_end =
      tail_end_ >= 0 ? tail_end_ : std::numeric_limits<std::int64_t>::max();
  int end_of_band_run = end_of_band_run_;
  std::int64_t done = 0;
  if (refinement) {
    // A chunk of blocks' nonzero bits at a time.
    while (done < left && bits.Position() <= last_start) {
      const std::int64_t block = mcus_done_ + done;
      const std::int64_t count = std::min<std::int64_t>(left - done, 512 - block % 512);
      const std::int64_t refined =
          kRefineBlocks(bits, ac, &NonzeroSlot(sc.component, block), count, last_start, last_end,
                        end_of_band_run, spectral_start_, spectral_end_);
      done += refined;
      if (refined < count) break;
    }
  } else {
    const HuffmanTable::Entry* entries = ac.Entries();
    const std::uint64_t* band_steps = ac.BandSteps();
    // The chunk of nonzero bits at hand, found once for its 512 blocks.
    std::uint64_t* chunk = nullptr;
    std::int64_t chunk_end = 0;
    while (done < left && bits.Position() <= last_start) {
      if (end_of_band_run > 0) {
        // The blocks of a first scan's end-of-band run hold no bits.
        const std::int64_t passed = std::min<std::int64_t>(end_of_band_run, left - done);
        end_of_band_run -= static_cast<int>(passed);
        done += passed;
        continue;
      }
      const std::int64_t block = mcus_done_ + done;
      if (block >= chunk_end) {
        chunk = &NonzeroSlot(sc.component, block) - block % 512;
        chunk_end = block - block % 512 + 512;
      }
      FastBits next = bits;
      std::uint64_t nonzero = chunk[block % 512];
      int next_run = end_of_band_run;
      if (!AcFirstBlock(next, ac, entries, band_steps, nonzero, next_run, spectral_start_,
                        spectral_end_) ||
          next.Position() > last_end) {
        break;
      }
      bits = next;
      chunk[block % 512] = nonzero;
      end_of_band_run = next_run;
      ++done;
    }
  }
  if (done == 0) return false;
  reader_.MoveTo(bits.Position());
  end_of_band_run_ = end_of_band_run;
  mcus_done_ += done;
  mcus_in_interval_ += static_cast<int>(done);
  if (done == left) awaiting_marker_ = true;
  return true;
}

bool ScanValidator::PassDcRefinement() {
  // Each block of a DC refinement scan holds one bit, any bit.
  int blocks_per_mcu = 1;
  if (scan_.size() > 1) {
    blocks_per_mcu = 0;
    for (std::size_t i = 0; i < scan_.size(); ++i) blocks_per_mcu += member_blocks_[i];
  }
  const std::int64_t left = McusBeforeMarker();
  const std::int64_t mcus = std::min(left, (reader_.Buffered() - kMaxBlockBits) / blocks_per_mcu);
  if (mcus <= 0) return false;
  reader_.MoveTo(reader_.Position() + mcus * blocks_per_mcu);
  mcus_done_ += mcus;
  mcus_in_interval_ += static_cast<int>(mcus);
  if (mcus == left) awaiting_marker_ = true;
  return true;
}

void ScanValidator::PassBandRun(const ScanComponent& sc) {
  // The blocks the run covers up to the end of the scan or of the interval,
  // and no more than the buffered bits can hold correction bits for.
  std::int64_t blocks = std::min<std::int64_t>(end_of_band_run_, McusBeforeMarker());
  blocks =
      std::max<std::int64_t>(1, std::min(blocks, (reader_.Buffered() - kMaxBlockBits) / 64 + 1));
  if (approximation_high_ != 0) {
    const std::uint64_t band =
        (~std::uint64_t{0} << spectral_start_) & (~std::uint64_t{0} >> (63 - spectral_end_));
    std::int64_t corrections = 0;
    for (std::int64_t block = mcus_done_; block < mcus_done_ + blocks; ++block) {
      corrections += std::popcount(NonzeroSlot(sc.component, block) & band);
    }
    reader_.MoveTo(reader_.Position() + corrections);
  }
  end_of_band_run_ -= static_cast<int>(blocks);
  // A scan of AC coefficients holds one component: a block is an MCU.
  mcus_done_ += blocks - 1;
  mcus_in_interval_ += static_cast<int>(blocks - 1);
  BlockDone();
}

// Works out where the block lies in its component and passes it to the observer, which must be
// set. It has to run before BlockDone moves the counters on.
void ScanValidator::TellBlock(const ScanComponent& sc, int first, int last, bool refinement) {
  std::int64_t row;
  std::int64_t column;
  if (scan_.size() == 1) {
    row = mcus_done_ / std::max<std::int64_t>(mcus_wide_, 1);
    column = mcus_done_ % std::max<std::int64_t>(mcus_wide_, 1);
  } else {
    const auto& c = components_[static_cast<std::size_t>(sc.component)];
    const std::int64_t mcu_row = mcus_done_ / std::max<std::int64_t>(mcus_wide_, 1);
    const std::int64_t mcu_column = mcus_done_ % std::max<std::int64_t>(mcus_wide_, 1);
    // In MCU row 1, column 3, the third block (number 2) of a 2x2 component is at row 2 + 1 = 3,
    // column 6 + 0 = 6. Interleaved scans fill up whole MCUs, so a position can lie beyond the
    // grid given to Frame.
    row = mcu_row * c.vertical + block_in_member_ / c.horizontal;
    column = mcu_column * c.horizontal + block_in_member_ % c.horizontal;
  }
  if (refinement) {
    observer_->Refined(sc.component, row, column, first, last, values_);
  } else {
    observer_->Block(sc.component, row, column, first, last, values_);
  }
}

void ScanValidator::BlockDone() {
  bool mcu_done = true;
  if (scan_.size() > 1) {
    mcu_done = false;
    if (++block_in_member_ == member_blocks_[static_cast<std::size_t>(scan_member_)]) {
      block_in_member_ = 0;
      if (++scan_member_ == static_cast<int>(scan_.size())) {
        scan_member_ = 0;
        mcu_done = true;
      }
    }
  }
  if (!mcu_done) return;
  ++mcus_done_;
  ++mcus_in_interval_;
  // The scan's last MCU, or the last of a restart interval: a marker is due.
  const bool scan_done = total_mcus_ != 0 && mcus_done_ == total_mcus_;
  const bool interval_done =
      scan_restart_interval_ != 0 && mcus_in_interval_ == scan_restart_interval_;
  if (scan_done || interval_done) awaiting_marker_ = true;
}

int ScanValidator::DecodeSymbol(const HuffmanTable& table) {
  symbol_at_ = reader_.Position();
  const std::uint64_t window = reader_.Window();
  int length = 0;
  int symbol = 0;
  if (!table.Decode(window, length, symbol)) {
    // No code, or the data ends inside one.
    if (reader_.Buffered() < 16) reader_.MarkOverrun();
    return -1;
  }
  reader_.Skip(length);
  return reader_.Overrun() ? -1 : symbol;
}

std::uint64_t ScanValidator::Nonzero(int component, std::int64_t block) const {
  const auto& map = nonzero_[static_cast<std::size_t>(component)];
  const auto chunk = static_cast<std::size_t>(block / 512);
  // A chunk that was never written stands for 512 blocks without a nonzero coefficient.
  if (chunk >= map.size() || !map[chunk]) return 0;
  return (*map[chunk])[static_cast<std::size_t>(block % 512)];
}

std::uint64_t& ScanValidator::NonzeroSlot(int component, std::int64_t block) {
  const std::int64_t chunk = block / 512;
  std::uint64_t* slots = chunk_at_hand_.Find(component, chunk);
  if (slots == nullptr) {
    auto& map = nonzero_[static_cast<std::size_t>(component)];
    if (static_cast<std::size_t>(chunk) >= map.size())
      map.resize(static_cast<std::size_t>(chunk) + 1);
    auto& slot = map[static_cast<std::size_t>(chunk)];
    if (!slot) {
      slot = spare_chunks_.Take();
    } else if (slot.use_count() > 1) {
      slot = std::make_shared<NonzeroChunk>(*slot);
    }
    slots = slot->data();
    chunk_at_hand_.Keep(component, chunk, slots);
  }
  return slots[block % 512];
}

void ScanValidator::SetNonzero(int component, std::int64_t block, std::uint64_t bits) {
  auto& map = nonzero_[static_cast<std::size_t>(component)];
  const auto chunk = static_cast<std::size_t>(block / 512);
  if (chunk >= map.size()) map.resize(chunk + 1);
  auto& slot = map[chunk];
  if (!slot) {
    slot = spare_chunks_.Take();
  } else if (slot.use_count() > 1) {
    slot = std::make_shared<NonzeroChunk>(*slot);
  }
  (*slot)[static_cast<std::size_t>(block % 512)] = bits;
}

}  // namespace karvex
