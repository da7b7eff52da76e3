#pragma once
// SHA-256 (OpenSSL's libcrypto, which cpp-httplib already brings), comparisons of secrets
// that take the same time whatever they hold, and random session ids.
#include <cstddef>
#include <string>

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  std::string HexDigest();  // lower-case hex; ends the hash

 private:
  void* ctx_;
};

std::string Sha256Hex(const std::string& data);
// The hex digest of a file's content, or empty when it cannot be read.
std::string Sha256File(const std::string& path);
// Equal texts, compared through their digests so that neither their length nor the place of
// a first difference shows in the time taken.
bool SecretEquals(const std::string& a, const std::string& b);
// `bytes` random bytes from the kernel as hex, or empty on failure.
std::string RandomHex(size_t bytes);
