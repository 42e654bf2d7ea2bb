#include "TextReport.h"

namespace karvex::cli {

void PrintInputHeading(std::ostream& out, const std::string& path) {
  out << "==> " << path << " <==\n";
}

void PrintPictureLine(std::ostream& out, const PictureEntry& entry) {
  out << entry.file.value_or("-") << '\t' << entry.picture.start << '\t' << entry.picture.Length()
      << '\t' << LayoutName(entry.picture.layout) << '\t';
  if (entry.picture.intact) {
    out << "intact";
  } else {
    out << "damaged@" << entry.picture.problem_offset;
  }
  if (entry.decodes) {
    out << '\t' << (*entry.decodes ? "decodes" : "undecodable: " + entry.decode_error.value_or(""));
  }
  if (entry.sha256) out << '\t' << *entry.sha256;
  out << '\n';
}

void PrintResultLine(std::ostream& out, const InputReport& report) {
  out << report.result_text << '\n';
}

}  // namespace karvex::cli
