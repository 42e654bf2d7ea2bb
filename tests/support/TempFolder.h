// A fresh folder under the system's temporary folder that lives as long as
// the object: made when it is constructed, removed with all its content when
// it is destroyed, even where a test took write or search permission away.
#pragma once

#include <filesystem>
#include <string>

namespace karvex::testing {

class TempFolder {
 public:
  // Throws std::system_error when no folder can be made.
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace karvex::testing
