#include "ToolCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>

#include "ChildProcess.h"
#include "Files.h"
#include "karvex/PictureChecks.h"

namespace karvex::testing {
namespace {

namespace fs = std::filesystem;

// The cache folder, or empty when the cache is off.
fs::path CacheFolder() {
  if (const char* chosen = std::getenv("KARVEX_TEST_PICTURE_CACHE")) return chosen;
#ifdef KARVEX_TEST_PICTURE_CACHE_DIR
  return KARVEX_TEST_PICTURE_CACHE_DIR;
#else
  return {};
#endif
}

// The installed program `name` runs as, found as execvp finds it:
// "path size mtime" of the file its links lead to, or the bare name when it
// is not found (the run then fails and nothing is cached).
std::string ProgramIdentity(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::string> known;
  const std::lock_guard lock(mutex);
  if (const auto found = known.find(name); found != known.end()) return found->second;
  std::string identity = name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::error_code error;
    const fs::path real = fs::canonical(candidate, error);
    struct stat status {};
    if (error || ::access(real.c_str(), X_OK) != 0 || ::stat(real.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    identity = real.string() + " " + std::to_string(status.st_size) + " " +
               std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    break;
  }
  known.emplace(name, identity);
  return identity;
}

// `text` with the work folder's path written as "{folder}".
std::string WithoutFolder(std::string text, const std::string& folder) {
  for (std::size_t at = text.find(folder); at != std::string::npos;
       at = text.find(folder, at + 8)) {
    text.replace(at, folder.size(), "{folder}");
  }
  return text;
}

// Appends `field` to `key` with its length first, so that no two different
// lists of fields make one key.
void AddField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

std::string Key(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<ToolInput>& inputs, const fs::path& output,
                const fs::path& folder) {
  const std::string folder_text = folder.string();
  std::string key;
  AddField(key, program);
  AddField(key, ProgramIdentity(program));
  for (const std::string& argument : arguments) AddField(key, WithoutFolder(argument, folder_text));
  for (const ToolInput& input : inputs) {
    AddField(key, WithoutFolder(input.path.string(), folder_text));
    AddField(key, input.bytes);
  }
  AddField(key, WithoutFolder(output.string(), folder_text));
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

// Puts `bytes` in place as `entry`; a failure leaves the cache without it.
void Store(const fs::path& entry, const std::vector<std::uint8_t>& bytes) {
  std::error_code error;
  fs::create_directories(entry.parent_path(), error);
  if (error) return;
  const fs::path part = entry.string() + "." + std::to_string(::getpid()) + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      out.close();
      fs::remove(part, error);
      return;
    }
  }
  fs::rename(part, entry, error);
  if (error) fs::remove(part, error);
}

}  // namespace

std::vector<std::uint8_t> RunPictureTool(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<ToolInput>& inputs,
                                         const fs::path& output, const fs::path& folder) {
  const fs::path cache = CacheFolder();
  fs::path entry;
  if (!cache.empty()) {
    entry = cache / Key(program, arguments, inputs, output, folder);
    std::error_code error;
    if (fs::is_regular_file(entry, error)) return ReadFile(entry);
  }
  for (const ToolInput& input : inputs) {
    std::ofstream out(input.path, std::ios::binary);
    out.write(input.bytes.data(), static_cast<std::streamsize>(input.bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + input.path.string());
  }
  const ProgramRun run = RunProgram(program, arguments);
  if (run.exit_status != 0) {
    throw std::runtime_error("test picture tool " + program + " failed: " + run.err);
  }
  std::vector<std::uint8_t> bytes = ReadFile(output);
  if (!entry.empty()) Store(entry, bytes);
  return bytes;
}

}  // namespace karvex::testing
