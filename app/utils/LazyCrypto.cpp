#include "utils/LazyCrypto.h"

#include <QLibrary>

#include <openssl/opensslv.h>

namespace lazycrypto {

namespace {

template <typename F>
bool resolve(QLibrary &lib, const char *name, F &into)
{
    // QLibrary hands out the generic function pointer type, which converts to any other.
    into = reinterpret_cast<F>(lib.resolve(name));
    return into != nullptr;
}

const Functions *load()
{
    // The so-name version of the library the headers belong to ("libcrypto.so.3").
    static QLibrary lib(QStringLiteral("crypto"), OPENSSL_SHLIB_VERSION);
    if (!lib.load())
        return nullptr;
    static Functions f;
    const bool all = resolve(lib, "EVP_CIPHER_CTX_new", f.ctxNew) && resolve(lib, "EVP_CIPHER_CTX_free", f.ctxFree)
        && resolve(lib, "EVP_EncryptInit_ex", f.encryptInit) && resolve(lib, "EVP_EncryptUpdate", f.encryptUpdate)
        && resolve(lib, "EVP_EncryptFinal_ex", f.encryptFinal) && resolve(lib, "EVP_DecryptInit_ex", f.decryptInit)
        && resolve(lib, "EVP_DecryptUpdate", f.decryptUpdate) && resolve(lib, "EVP_DecryptFinal_ex", f.decryptFinal)
        && resolve(lib, "EVP_aes_256_ctr", f.aes256Ctr) && resolve(lib, "EVP_aes_256_cbc", f.aes256Cbc);
    return all ? &f : nullptr;
}

} // namespace

const Functions *functions()
{
    static const Functions *const loaded = load();
    return loaded;
}

void CipherCtxDeleter::operator()(EVP_CIPHER_CTX *ctx) const
{
    // A context exists only when the functions were had.
    if (ctx)
        functions()->ctxFree(ctx);
}

} // namespace lazycrypto
