#include "TextReport.h"

namespace karvex::cli {

void PrintInputHeading(std::ostream& out, const std::string& path) {
  out << "==> " << path << " <==\n";
}

void PrintPictureLine(std::ostream& out, const PictureEntry& entry) {
  out << entry.file.value_or("-") << '\t' << entry.picture.start << '\t' << entry.picture.Length()
      << '\t' << LayoutName(entry.picture.layout) << '\n';
}

void PrintResultLine(std::ostream& out, const InputReport& report) {
  out << report.result_text << '\n';
}

}  // namespace karvex::cli
