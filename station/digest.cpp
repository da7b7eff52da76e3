#include "station/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cstdio>
#include <vector>

namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Update(const void* data, size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size);
  return Hex(digest, size);
}

std::string Sha256Hex(const std::string& data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

std::string Sha256File(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr) return "";
  Sha256 h;
  std::vector<char> buffer(65536);
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), f)) > 0) h.Update(buffer.data(), n);
  bool ok = !ferror(f);
  fclose(f);
  return ok ? h.HexDigest() : "";
}

bool SecretEquals(const std::string& a, const std::string& b) {
  std::string da = Sha256Hex(a), db = Sha256Hex(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(data.data() + got, bytes - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return Hex(data.data(), bytes);
}
