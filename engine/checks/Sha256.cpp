// SHA-256 through OpenSSL's EVP digest interface.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>
#include <stdexcept>

#include "checks/FileStretchReader.h"
#include "karvex/PictureChecks.h"

namespace karvex {
namespace {

// One running digest.
class Sha256Digest {
 public:
  // Throws std::bad_alloc when memory runs out (OpenSSL tells nothing else
  // apart from it when setting up a digest), std::runtime_error when SHA-256
  // is missing from the library.
  Sha256Digest() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      const unsigned long error = ERR_peek_last_error();
      // Empties this thread's OpenSSL error queue, so that a later call does not come upon this
      // failure; the code needed below is already copied.
      ERR_clear_error();
      if (error == 0 || ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) throw std::bad_alloc();
      std::array<char, 256> text{};
      ERR_error_string_n(error, text.data(), text.size());
      throw std::runtime_error(std::string("SHA-256 is not available: ") + text.data());
    }
  }

  void Update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }

  // Ends the digest: the context takes no more Update calls afterwards, so each object serves for
  // one hash.
  std::string FinishHex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1) {
      throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{2} * size);
    for (unsigned int i = 0; i < size; ++i) {
      // High half first, so that the byte 0xA7 becomes "a7"; the 32 bytes of SHA-256 give 64
      // characters.
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  // Owned from the initialiser list on, so the context is freed even when the constructor's body
  // throws.
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest;
  digest.Update(bytes);
  return digest.FinishHex();
}

// Hashes the stretch in chunks of up to 1 MiB, so memory use does not grow with its length. Each
// chunk is digested before Next overwrites the buffer. A failed read leaves by exception, so no
// digest of part of the bytes is returned.
std::string Sha256Hex(const FileStretch& bytes) {
  Sha256Digest digest;
  FileStretchReader reader(bytes, std::size_t{1} << 20);
  for (auto chunk = reader.Next(); !chunk.empty(); chunk = reader.Next()) digest.Update(chunk);
  return digest.FinishHex();
}

}  // namespace karvex
