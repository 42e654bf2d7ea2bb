// TextReport.h — the text lines karvex-cli prints on stdout.
//
// One line per picture, its fields separated by tabs:
//   <file written, or "-" when listing>  <offset>  <length>  <layout name>
//   <"intact", or "damaged@" and the input offset where the stream broke>
// followed, when asked for, by <"decodes", or "undecodable: " and the
// decoder's message> and by <the SHA-256>;
// then the run's result line exactly as the window shows it. When several
// inputs are given, each input's lines follow a heading "==> <path> <==".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "InputReport.h"

namespace karvex::cli {

void PrintInputHeading(std::ostream& out, const std::string& path);
void PrintPictureLine(std::ostream& out, const PictureEntry& entry);
void PrintResultLine(std::ostream& out, const InputReport& report);

}  // namespace karvex::cli
