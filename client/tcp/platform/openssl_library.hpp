#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace gocl::platform {

// The functions the client uses of the system's TLS library, which is loaded
// only when a secured connection is asked for: a plain run maps none of it.
// clang-format off
#define GOCL_OPENSSL_FUNCTIONS(USE)                                                          \
    USE(TLS_client_method) USE(SSL_CTX_new) USE(SSL_CTX_ctrl)                                \
    USE(SSL_CTX_set_default_verify_paths) USE(SSL_CTX_set_verify)                            \
    USE(SSL_new) USE(SSL_free) USE(SSL_set_fd) USE(SSL_ctrl) USE(SSL_set1_host)              \
    USE(SSL_get0_param) USE(SSL_connect) USE(SSL_get_error) USE(SSL_read) USE(SSL_write)     \
    USE(SSL_shutdown) USE(SSL_get_version) USE(SSL_get1_peer_certificate)                    \
    USE(SSL_get_verify_result) USE(X509_VERIFY_PARAM_set1_ip_asc)                             \
    USE(X509_get_subject_name) USE(X509_digest) USE(X509_free)                               \
    USE(X509_verify_cert_error_string) USE(EVP_sha256) USE(ERR_get_error)                    \
    USE(ERR_peek_error) USE(ERR_clear_error) USE(ERR_error_string_n) USE(SSL_get_wbio)             \
    USE(BIO_number_written) USE(SSL_get_rbio) USE(BIO_set_callback_ex) USE(BIO_set_callback_arg)     \
    USE(BIO_get_callback_arg) USE(X509_NAME_entry_count) USE(X509_NAME_get_entry)                  \
    USE(X509_NAME_ENTRY_get_object) USE(X509_NAME_ENTRY_get_data) USE(OBJ_obj2nid) USE(OBJ_nid2sn)  \
    USE(ASN1_STRING_to_UTF8) USE(CRYPTO_free)
// clang-format on

struct OpenSsl {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration, not an expression
#define GOCL_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
    GOCL_OPENSSL_FUNCTIONS(GOCL_DECLARE_FUNCTION)
#undef GOCL_DECLARE_FUNCTION
};

// The library, loaded once; null with the reason in `error` when it cannot be.
const OpenSsl* loadOpenSsl(std::string& error);

}  // namespace gocl::platform
