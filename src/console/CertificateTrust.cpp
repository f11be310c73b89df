/*
 * Verifies a DER certificate chain for a host against the roots of one PEM file, using OpenSSL.
 * The deleters below let unique_ptr free each OpenSSL object on every early return. The leaf and
 * the intermediates are decoded first. Then a store is loaded from the file, and a verification
 * context ties them together with the server purpose and the host check.
 */
#include "console/CertificateTrust.h"

#include <memory>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kelvora {

namespace {

struct TX509Free {
    void operator()(X509* Cert) const { X509_free(Cert); }
};
struct TStoreFree {
    void operator()(X509_STORE* Store) const { X509_STORE_free(Store); }
};
struct TStoreCtxFree {
    void operator()(X509_STORE_CTX* Ctx) const { X509_STORE_CTX_free(Ctx); }
};
struct TStackFree {
    void operator()(STACK_OF(X509) * Stack) const { sk_X509_pop_free(Stack, X509_free); }
};

using TX509 = std::unique_ptr<X509, TX509Free>;

TX509 FromDer(const std::string& Der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(Der.data());
    // d2i_X509 returns null for bytes that are not a readable DER certificate, and the caller
    // treats that as a failed check.
    return TX509(d2i_X509(nullptr, &bytes, static_cast<long>(Der.size())));
}

} // namespace

bool ChainVerifiesAgainst(const std::vector<std::string>& DerChain, const std::string& Host,
                          const std::string& CAFile) {
    if (DerChain.empty() || CAFile.empty() || Host.empty())
        return false;
    const TX509 leaf = FromDer(DerChain.front());
    if (!leaf)
        return false;
    std::unique_ptr<STACK_OF(X509), TStackFree> intermediates(sk_X509_new_null());
    if (!intermediates)
        return false;
    for (std::size_t i = 1; i < DerChain.size(); ++i) {
        TX509 cert = FromDer(DerChain[i]);
        // Once pushed, the certificate is freed along with the stack, so ownership is released
        // only after a successful push; on failure the unique_ptr frees it.
        if (!cert || !sk_X509_push(intermediates.get(), cert.get()))
            return false;
        cert.release();
    }
    const std::unique_ptr<X509_STORE, TStoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), CAFile.c_str()) != 1)
        return false;
    // It is declared after the store, leaf and intermediates it refers to, so it is freed before
    // them.
    const std::unique_ptr<X509_STORE_CTX, TStoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // An address is matched against the certificate's IP entries, a name against its DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, Host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, Host.c_str(), Host.size()) != 1)
        return false;
    return X509_verify_cert(ctx.get()) == 1;
}

} // namespace kelvora
