#pragma once

#include <openssl/evp.h>

// libcrypto's cipher calls, looked up the first time a cipher is needed rather than when
// the program loads. Nothing before the first screen ciphers anything, and libcrypto is
// one of the largest libraries the app would otherwise map and relocate at every start;
// the TLS backend loads the same library later for the first secure request anyway.
namespace lazycrypto {

struct Functions {
    decltype(&::EVP_CIPHER_CTX_new) ctxNew = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) ctxFree = nullptr;
    decltype(&::EVP_EncryptInit_ex) encryptInit = nullptr;
    decltype(&::EVP_EncryptUpdate) encryptUpdate = nullptr;
    decltype(&::EVP_EncryptFinal_ex) encryptFinal = nullptr;
    decltype(&::EVP_DecryptInit_ex) decryptInit = nullptr;
    decltype(&::EVP_DecryptUpdate) decryptUpdate = nullptr;
    decltype(&::EVP_DecryptFinal_ex) decryptFinal = nullptr;
    decltype(&::EVP_aes_256_ctr) aes256Ctr = nullptr;
    decltype(&::EVP_aes_256_cbc) aes256Cbc = nullptr;
};

// The functions of the libcrypto these sources were compiled against, or nullptr when
// that library or one of them cannot be had (every cipher then fails as unavailable).
// Loaded once, from any thread.
const Functions *functions();

// Frees a cipher context through the loaded library; for std::unique_ptr.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const;
};

} // namespace lazycrypto
