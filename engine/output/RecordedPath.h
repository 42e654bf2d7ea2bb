// RecordedPath.h — where inside the output folder a picture a file system
// records is written when pictures keep their recorded names.
//
// A recorded path comes from the input, which may be hostile: it may climb
// out ("../../etc/passwd"), start at the root, hold control characters or
// names longer than any file system takes. It is made safe to create, one
// component at a time, relative to the output folder: empty components are
// dropped, "." and ".." become "_" and "__", control characters (and the
// delete character) become '_', a component is cut to 200 bytes (at a
// character's boundary, keeping an extension of up to 16 bytes) so that
// "-rename-pls-<k>" still fits a file name's 255 bytes, and the whole is kept
// under 1024 bytes by dropping its outermost folders. Every other byte stays
// as recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karvex {

struct SafePath {
  std::vector<std::string> folders;  // outermost first
  std::string name;                  // never empty
};

SafePath MakeSafePath(std::string_view recorded);

}  // namespace karvex
