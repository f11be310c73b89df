/*
 * Creates a fresh P-256 key and a self-signed X.509 v3 certificate for it, and returns both as PEM
 * text. Each OpenSSL object is held by a unique_ptr whose deleter is its OpenSSL free function, so
 * an early throw still releases everything made so far. Each OpenSSL call goes through Check,
 * which turns a failure into a std::runtime_error naming the step and the first queued OpenSSL
 * error. The public key and the subject are set before the extensions, and signing comes last,
 * after every field is in place.
 */
#include "SimCert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kelvora {

namespace {

// The free function is a template argument, so each alias carries its deleter in the type and
// stores no function pointer.
template <auto Free> struct TOpenSSLFree {
    template <class TObject> void operator()(TObject* P) const { Free(P); }
};

using TPKey = std::unique_ptr<EVP_PKEY, TOpenSSLFree<EVP_PKEY_free>>;
using TX509 = std::unique_ptr<X509, TOpenSSLFree<X509_free>>;
using TBio = std::unique_ptr<BIO, TOpenSSLFree<BIO_free>>;
using TBignum = std::unique_ptr<BIGNUM, TOpenSSLFree<BN_free>>;
using TExtension = std::unique_ptr<X509_EXTENSION, TOpenSSLFree<X509_EXTENSION_free>>;

[[noreturn]] void Fail(const char* Step) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("certificate: ") + Step + " failed: " + text);
}

void Check(bool Ok, const char* Step) {
    if (!Ok)
        Fail(Step);
}

void AddExtension(X509* Cert, int Nid, const char* Value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here, so "hash" for the subject key identifier is
    // computed from the certificate's own public key, which must already be set.
    X509V3_set_ctx(&ctx, Cert, Cert, nullptr, nullptr, 0);
    TExtension ext(X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value));
    Check(ext != nullptr, "making an extension");
    // An index of -1 appends the extension; X509_add_ext keeps its own copy, so ext still frees
    // the one made here.
    Check(X509_add_ext(Cert, ext.get(), -1) == 1, "adding an extension");
}

// The memory BIO's data is not NUL-terminated and lives only as long as the BIO, so it is copied
// out by its length.
std::string BioText(BIO* Bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(Bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

TPemPair MakeSelfSignedCertificate() {
    TPKey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "making the key");

    TX509 cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // The value 2 means X.509 v3, which extensions require.
    Check(X509_set_version(cert.get(), 2) == 1, "setting the version");

    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial) == 1, "drawing the serial number");
    // Below 2^127 the DER integer needs no leading zero byte, so the serial stays at 16 octets.
    serial[0] &= 0x7f; // a positive serial number
    TBignum bn(BN_bin2bn(serial, sizeof serial, nullptr));
    Check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "setting the serial number");

    // Valid from yesterday, so a clock that lags a little still accepts it, for ten years.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr, "setting notBefore");
    // 10 × 365 × 24 × 3600 = 315,360,000 seconds, which fits even a 32-bit long; leap days are not
    // counted.
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr,
          "setting notAfter");
    Check(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto addName = [&](const char* Field, const char* Value) {
        Check(X509_NAME_add_entry_by_txt(name, Field, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(Value), -1, -1, 0) == 1,
              "setting the subject");
    };
    addName("O", "Kelvora cloud simulator");
    addName("CN", "localhost");
    // The issuer is the subject name itself, which is what makes the certificate self-signed.
    Check(X509_set_issuer_name(cert.get(), name) == 1, "setting the issuer");

    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Clients match host names and addresses against the subject alternative names, so both
    // loopback forms are listed here.
    AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

    TBio certBio(BIO_new(BIO_s_mem()));
    TBio keyBio(BIO_new(BIO_s_mem()));
    Check(certBio && keyBio, "BIO_new");
    Check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "writing the certificate");
    // With no cipher the private key is written unencrypted.
    Check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key");
    return {BioText(certBio.get()), BioText(keyBio.get())};
}

} // namespace kelvora
