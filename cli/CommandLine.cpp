#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "JsonReport.h"

namespace karvex::cli {
namespace {

// A hint for an argument that starts with '-' and names an existing file: it
// was taken for an option. Empty when there is no such argument.
std::string DashHint(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    std::error_code error;
    if (argument.size() > 1 && argument[0] == '-' &&
        std::filesystem::exists(std::filesystem::symlink_status(argument, error))) {
      std::string hint = "karvex-cli: '";
      hint.append(argument)
          .append(
              "' was taken for an option; to carve a file whose name starts with '-', put "
              "'--' before it: karvex-cli [OPTIONS] -- ")
          .append(argument)
          .append("\n");
      return hint;
    }
  }
  return "";
}

}  // namespace

std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv) {
  CommandLine command_line;
  std::string output_folder = command_line.output_folder.string();

  CLI::App app{"Carves the JPEG pictures stored inside each FILE into picture files.",
               "karvex-cli"};
  // Every complaint comes with the usage.
  app.failure_message([argc, argv](const CLI::App* failed, const CLI::Error& error) {
    return "karvex-cli: " + std::string(error.what()) + "\n" + DashHint(argc, argv) + "\n" +
           failed->help();
  });
  app.set_version_flag("--version", "Karvex " + std::string(Version()),
                       "Print the version and exit");
  app.add_option("-o,--output", output_folder,
                 "Write pictures into DIR (default: the current directory; created if missing)")
      ->type_name("DIR")
      ->check(
          [](const std::string& folder) {
            return folder.empty() ? "the output folder is empty: name a folder, or '.' for the "
                                    "current one"
                                  : "";
          },
          "");
  app.add_flag("-l,--list", command_line.list,
               "Write nothing: list the pictures that would be written");
  app.add_flag("--json", command_line.json,
               "Print one JSON report on stdout instead of the text lines");
  app.add_flag("-q,--quiet", command_line.quiet, "No progress bar");
  auto* extended =
      app.add_flag("-x,--extended", command_line.extended,
                   "Recognise every well-formed JPEG stream, not only the classic header layouts");
  auto* intact_only =
      app.add_flag("--intact-only", command_line.intact_only,
                   "Write and list only the pictures checked and found to decode from their start "
                   "marker to their end marker");
  app.add_flag("--structure-only", command_line.structure_only,
               "Check pictures by their markers and segments only, not their entropy-coded data: "
               "faster, and never says intact (damaged or unchecked)")
      ->excludes(intact_only);
  app.add_flag("--verify", command_line.verify,
               "Decode every picture and report whether it decodes cleanly");
  app.add_flag("--hash", command_line.hash, "Report the SHA-256 of every picture");
  bool map_asked = false;  // the default anyway
  bool read_input = false;
  auto* map = app.add_flag("--map", map_asked,
                           "Map each input into memory and look for pictures' starts on two "
                           "more threads (the default)");
  app.add_flag("--no-map", read_input,
               "Read each input through a buffer instead, with no thread looking ahead: the same "
               "results")
      ->excludes(map);
  app.add_option("--min-size", command_line.min_size,
                 "Neither write nor list pictures shorter than BYTES")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](const std::string& value) {
            std::int64_t bytes = 0;
            const char* end = value.data() + value.size();
            const auto [stop, error] = std::from_chars(value.data(), end, bytes);
            return !value.empty() && value[0] != '-' && error == std::errc() && stop == end
                       ? std::string()
                       : "'" + value + "' is not a number of bytes";
          },
          ""));
  auto* reassemble =
      app.add_flag("--reassemble", command_line.reassemble,
                   "Put pictures stored in several runs of clusters back together (needs -x)")
          ->needs(extended);
  app.add_option("--cluster", command_line.cluster_bytes,
                 "The allocation unit for --reassemble (default: read from a FAT, exFAT or NTFS "
                 "boot sector at the start of the input, else 4096)")
      ->type_name("BYTES")
      ->check(CLI::Range(std::int64_t{512}, std::int64_t{32} << 20))
      ->needs(reassemble);
  auto* file_systems =
      app.add_flag("--file-systems", command_line.file_systems,
                   "First recover the pictures the input's file systems still record, live or "
                   "deleted (FAT, exFAT, NTFS, ext2/3/4, HFS+, ISO 9660; needs -x), then carve the "
                   "rest")
          ->needs(extended);
  std::string names = "numbered";
  app.add_option("--names", names,
                 "How pictures are named: numbered (image1.jpg, ...), or original: recorded "
                 "pictures under their recorded paths, carved ones as carved/imageN.jpg (needs "
                 "--file-systems)")
      ->type_name("numbered|original")
      ->check(CLI::IsMember({"numbered", "original"}))
      ->needs(file_systems);
  std::string report_file;
  app.add_option("--report", report_file,
                 "Also write the JSON report to FILE (FILE-2, FILE-3, ... when it exists)")
      ->type_name("FILE");
  app.add_option("FILE", command_line.files, "Files to carve, each on its own run")
      ->type_name("")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kExitBadUsage;
  }
  command_line.output_folder = output_folder;
  command_line.map_input = !read_input;
  command_line.original_names = names == "original";
  if (!report_file.empty()) command_line.report_file = report_file;
  command_line.arguments.assign(argv, argv + argc);
  return command_line;
}

}  // namespace karvex::cli
