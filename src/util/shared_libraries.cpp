// OpenSSL and c-ares are loaded when a program first calls one of their
// functions, not when it starts: most runs of the tool edit a settings file
// and never talk to the network, and mapping and binding those libraries
// would cost each of them more than the work itself.
//
// This file defines every OpenSSL and c-ares function the programs call,
// under the library's own name, as a stand-in that loads the library by its
// soname on first use and calls the real function. The programs link none of
// the three libraries; a call to a function without a stand-in fails to
// link, and its line is added below.

#include <ares.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "util/temp_files.h"

namespace keldra {
namespace {

// One library, opened once by its soname (the same name and search the
// dynamic loader would use at start-up), never closed.
class SharedLibrary {
public:
    explicit constexpr SharedLibrary(const char* soname) : soname_(soname) {}

    // The function `name` of the library. A library or function that cannot
    // be found ends the run, as a missing library would end it at start-up:
    // without it the operation under way cannot go on.
    void* symbol(const char* name) {
        void* handle = open();
        void* address = ::dlsym(handle, name);
        if (address == nullptr) {
            fail(name);
        }
        return address;
    }

private:
    void* open() {
        void* handle = handle_.load(std::memory_order_acquire);
        if (handle == nullptr) {
            // Two threads may race here; dlopen hands both the same handle.
            handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                fail(nullptr);
            }
            handle_.store(handle, std::memory_order_release);
        }
        return handle;
    }

    [[noreturn]] void fail(const char* name) const {
        const char* reason = ::dlerror();
        removeRegisteredTemporaries();
        std::fflush(stdout);
        if (name == nullptr) {
            std::fprintf(stderr, "Could not load %s: %s\n", soname_,
                         reason != nullptr ? reason : "unknown error");
        } else {
            std::fprintf(stderr, "Could not find %s in %s: %s\n", name, soname_,
                         reason != nullptr ? reason : "unknown error");
        }
        std::exit(1);
    }

    const char* soname_;
    std::atomic<void*> handle_{nullptr};
};

SharedLibrary crypto("libcrypto.so.3");
SharedLibrary ssl("libssl.so.3");
SharedLibrary cares("libcares.so.2");

}  // namespace

}  // namespace keldra

// The stand-ins. Each keeps the real function's address after its first
// call. The declarations in the libraries' headers are in scope, so a
// stand-in whose parameters differ from the real function's fails to
// compile.
#define KELDRA_STAND_IN(library, result, name, parameters, arguments)                       \
    extern "C" result name parameters {                                                     \
        static const auto real = reinterpret_cast<decltype(&name)>(keldra::library.symbol(#name)); \
        return real arguments;                                                              \
    }

// libcrypto
KELDRA_STAND_IN(crypto, long, BIO_ctrl, (BIO * bio, int command, long number, void* argument),
                (bio, command, number, argument))
KELDRA_STAND_IN(crypto, int, BIO_free, (BIO * bio), (bio))
KELDRA_STAND_IN(crypto, BIO*, BIO_new, (const BIO_METHOD* type), (type))
KELDRA_STAND_IN(crypto, BIO*, BIO_new_mem_buf, (const void* buffer, int length), (buffer, length))
KELDRA_STAND_IN(crypto, BIO*, BIO_new_socket, (int socket, int closeFlag), (socket, closeFlag))
KELDRA_STAND_IN(crypto, const BIO_METHOD*, BIO_s_mem, (void), ())
KELDRA_STAND_IN(crypto, void, ERR_clear_error, (void), ())
KELDRA_STAND_IN(crypto, void, ERR_error_string_n, (unsigned long error, char* buffer, size_t length),
                (error, buffer, length))
KELDRA_STAND_IN(crypto, unsigned long, ERR_get_error, (void), ())
KELDRA_STAND_IN(crypto, unsigned long, ERR_peek_last_error, (void), ())
KELDRA_STAND_IN(crypto, void, ERR_print_errors_fp, (FILE * stream), (stream))
KELDRA_STAND_IN(crypto, int, EVP_Digest,
                (const void* data, size_t count, unsigned char* digest, unsigned int* size,
                 const EVP_MD* type, ENGINE* engine),
                (data, count, digest, size, type, engine))
KELDRA_STAND_IN(crypto, int, EVP_EncodeBlock,
                (unsigned char* to, const unsigned char* from, int length), (to, from, length))
KELDRA_STAND_IN(crypto, void, EVP_PKEY_free, (EVP_PKEY * key), (key))
KELDRA_STAND_IN(crypto, const EVP_MD*, EVP_md5, (void), ())
KELDRA_STAND_IN(crypto, const EVP_MD*, EVP_sha256, (void), ())
KELDRA_STAND_IN(crypto, EVP_PKEY*, PEM_read_bio_PUBKEY,
                (BIO * bio, EVP_PKEY** key, pem_password_cb* callback, void* user),
                (bio, key, callback, user))
KELDRA_STAND_IN(crypto, EVP_PKEY*, PEM_read_bio_PrivateKey,
                (BIO * bio, EVP_PKEY** key, pem_password_cb* callback, void* user),
                (bio, key, callback, user))
KELDRA_STAND_IN(crypto, X509*, PEM_read_bio_X509,
                (BIO * bio, X509** certificate, pem_password_cb* callback, void* user),
                (bio, certificate, callback, user))
KELDRA_STAND_IN(crypto, int, X509_NAME_print_ex,
                (BIO * out, const X509_NAME* name, int indent, unsigned long flags),
                (out, name, indent, flags))
KELDRA_STAND_IN(crypto, int, X509_STORE_add_cert, (X509_STORE * store, X509* certificate),
                (store, certificate))
KELDRA_STAND_IN(crypto, int, X509_VERIFY_PARAM_set1_ip_asc,
                (X509_VERIFY_PARAM * parameters, const char* address), (parameters, address))
KELDRA_STAND_IN(crypto, void, X509_free, (X509 * certificate), (certificate))
KELDRA_STAND_IN(crypto, X509_NAME*, X509_get_subject_name, (const X509* certificate),
                (certificate))
KELDRA_STAND_IN(crypto, const char*, X509_verify_cert_error_string, (long error), (error))
KELDRA_STAND_IN(crypto, int, i2d_PUBKEY, (const EVP_PKEY* key, unsigned char** out), (key, out))

// libssl
KELDRA_STAND_IN(ssl, int, SSL_CTX_add_client_CA, (SSL_CTX * context, X509* certificate),
                (context, certificate))
KELDRA_STAND_IN(ssl, int, SSL_CTX_check_private_key, (const SSL_CTX* context), (context))
KELDRA_STAND_IN(ssl, long, SSL_CTX_ctrl,
                (SSL_CTX * context, int command, long number, void* argument),
                (context, command, number, argument))
KELDRA_STAND_IN(ssl, void, SSL_CTX_free, (SSL_CTX * context), (context))
KELDRA_STAND_IN(ssl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* context), (context))
KELDRA_STAND_IN(ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
KELDRA_STAND_IN(ssl, void, SSL_CTX_set_default_passwd_cb,
                (SSL_CTX * context, pem_password_cb* callback), (context, callback))
KELDRA_STAND_IN(ssl, int, SSL_CTX_set_default_verify_dir, (SSL_CTX * context), (context))
KELDRA_STAND_IN(ssl, int, SSL_CTX_set_num_tickets, (SSL_CTX * context, size_t tickets),
                (context, tickets))
KELDRA_STAND_IN(ssl, int, SSL_CTX_set_session_id_context,
                (SSL_CTX * context, const unsigned char* id, unsigned int length),
                (context, id, length))
KELDRA_STAND_IN(ssl, void, SSL_CTX_set_verify,
                (SSL_CTX * context, int mode, SSL_verify_cb callback), (context, mode, callback))
KELDRA_STAND_IN(ssl, int, SSL_CTX_use_PrivateKey, (SSL_CTX * context, EVP_PKEY* key),
                (context, key))
KELDRA_STAND_IN(ssl, int, SSL_CTX_use_certificate, (SSL_CTX * context, X509* certificate),
                (context, certificate))
KELDRA_STAND_IN(ssl, int, SSL_accept, (SSL * session), (session))
KELDRA_STAND_IN(ssl, int, SSL_connect, (SSL * session), (session))
KELDRA_STAND_IN(ssl, long, SSL_ctrl, (SSL * session, int command, long number, void* argument),
                (session, command, number, argument))
KELDRA_STAND_IN(ssl, void, SSL_free, (SSL * session), (session))
KELDRA_STAND_IN(ssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * session), (session))
KELDRA_STAND_IN(ssl, X509*, SSL_get0_peer_certificate, (const SSL* session), (session))
KELDRA_STAND_IN(ssl, int, SSL_get_error, (const SSL* session, int result), (session, result))
KELDRA_STAND_IN(ssl, int, SSL_get_fd, (const SSL* session), (session))
KELDRA_STAND_IN(ssl, long, SSL_get_verify_result, (const SSL* session), (session))
KELDRA_STAND_IN(ssl, const char*, SSL_get_version, (const SSL* session), (session))
KELDRA_STAND_IN(ssl, SSL*, SSL_new, (SSL_CTX * context), (context))
KELDRA_STAND_IN(ssl, int, SSL_pending, (const SSL* session), (session))
KELDRA_STAND_IN(ssl, int, SSL_read, (SSL * session, void* buffer, int size),
                (session, buffer, size))
KELDRA_STAND_IN(ssl, int, SSL_set1_host, (SSL * session, const char* host), (session, host))
KELDRA_STAND_IN(ssl, void, SSL_set_bio, (SSL * session, BIO* readBio, BIO* writeBio),
                (session, readBio, writeBio))
KELDRA_STAND_IN(ssl, void, SSL_set_read_ahead, (SSL * session, int yes), (session, yes))
KELDRA_STAND_IN(ssl, int, SSL_shutdown, (SSL * session), (session))
KELDRA_STAND_IN(ssl, int, SSL_write, (SSL * session, const void* buffer, int size),
                (session, buffer, size))
KELDRA_STAND_IN(ssl, const SSL_METHOD*, TLS_client_method, (void), ())
KELDRA_STAND_IN(ssl, const SSL_METHOD*, TLS_server_method, (void), ())

// libcares
KELDRA_STAND_IN(cares, int, ares_library_init, (int flags), (flags))
KELDRA_STAND_IN(cares, int, ares_init, (ares_channel * channel), (channel))
KELDRA_STAND_IN(cares, void, ares_destroy, (ares_channel channel), (channel))
KELDRA_STAND_IN(cares, void, ares_cancel, (ares_channel channel), (channel))
KELDRA_STAND_IN(cares, int, ares_fds, (ares_channel channel, fd_set* reading, fd_set* writing),
                (channel, reading, writing))
KELDRA_STAND_IN(cares, void, ares_gethostbyname,
                (ares_channel channel, const char* name, int family, ares_host_callback callback,
                 void* argument),
                (channel, name, family, callback, argument))
KELDRA_STAND_IN(cares, void, ares_process, (ares_channel channel, fd_set* reading, fd_set* writing),
                (channel, reading, writing))
KELDRA_STAND_IN(cares, struct timeval*, ares_timeout,
                (ares_channel channel, struct timeval* most, struct timeval* left),
                (channel, most, left))
