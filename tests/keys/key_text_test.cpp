// The pure pieces of key handling: cutting the key out of a reply, line
// ends, key names and fingerprints.
#include <gtest/gtest.h>

#include "keys/key_fetch.h"
#include "keys/key_store.h"

namespace keldra {
namespace {

// An RSA public key and its fingerprint as computed by
// `openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | openssl base64`.
constexpr const char* kRsaKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA1PRv6ToCWF70KRtkjGyO\n"
    "T+poF2PhqHhRK7RpAU5/8sU8dmoG4BSm3BIgL8LSjnbP5UsMzjwL+d4ZNtx8YBE5\n"
    "M9euuRdbR0F6yeu5DjVnS/Vm7003od/QwVzo+PWuGAN97stJjS3WsRI8lc0vRtjV\n"
    "rn+6F6hYGA9KZGPMHGFd9/X1k+vxK8EFQlQPmDMOa+Tsk0uEj/WlmLFGw61CZkaK\n"
    "kGGP7p3LH94s2Lw3LgMtBv+tSBGwNjccZziWZijkSgr/GI32dnpZFt5ojaaQ91LY\n"
    "BBcBdFh2uaiFKLplzDvBIUBx5h4eTeH+iOhqhLowAJ8/9YRHM7Y97BNeKAzbvxvn\n"
    "mQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kRsaFingerprint = "SHA256:0/u7fVlB6269HMcNNedMcfEwwzSP/OfCZ2vH1ft3Zyo";

TEST(PublicKeyFromReply, CutsFromTheBeginLineToTheEnd) {
    std::string key = kRsaKey;
    EXPECT_EQ(publicKeyFromReply("HTTP/1.0 200 OK\r\n\r\n" + key + "trailer\n"), key + "trailer\n");
    // The status is not examined.
    EXPECT_EQ(publicKeyFromReply("HTTP/1.0 500 Oops\r\n\r\n" + key), key);
    EXPECT_EQ(publicKeyFromReply(key), key);
}

TEST(PublicKeyFromReply, NoBeginLineNoKey) {
    EXPECT_FALSE(publicKeyFromReply("").has_value());
    EXPECT_FALSE(publicKeyFromReply("HTTP/1.0 404 Not Found\r\n\r\nnothing here").has_value());
    EXPECT_FALSE(publicKeyFromReply("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n").has_value());
    EXPECT_FALSE(publicKeyFromReply("-----BEGIN CERTIFICATE-----\nAAAA\n").has_value());
}

TEST(ConvertLineEnds, OnlyCarriageReturnsBeforeANewlineGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\rb\r"},          // lone CRs stay
        {"a\r\r\nb", "a\nb"},          // a run of CRs before LF goes entirely
        {"\r\n\r\n", "\n\n"},
        {"a\n\rb", "a\n\rb"},
        {"", ""},
        {std::string("a\0\r\nb", 5), std::string("a\0\nb", 4)},
    };
    for (auto [text, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        convertLineEnds(text);
        EXPECT_EQ(text, expected);
    }
}

TEST(KeyNames, OnlyPlainFileNamesAreValid) {
    for (const char* name : {"server.example", "10.1.2.3", "my key", "...", ".hidden", "a..b"}) {
        EXPECT_TRUE(isValidKeyName(name)) << name;
    }
    for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                  std::string_view("a/b"), std::string_view("/etc/passwd"),
                                  std::string_view("../x"), std::string_view("key/"),
                                  std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(isValidKeyName(name)) << testing::PrintToString(std::string(name));
    }
}

TEST(KeyNames, FromTheAddressOrTheDigest) {
    EXPECT_EQ(keyNameFromUrl("https://10.1.2.3:8443/x"), "10.1.2.3");
    EXPECT_EQ(keyNameFromUrl("server.example:8080"), "server.example");
    EXPECT_EQ(keyNameFromUrl("http://:8080"), std::nullopt);
    // Standard MD5 test vectors.
    EXPECT_EQ(generateKeyName(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(generateKeyName("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(KeyFingerprint, Sha256OfTheDerFormInBase64) {
    EXPECT_EQ(keyFingerprint(kRsaKey), kRsaFingerprint);
    // Whatever follows the key block does not change it.
    EXPECT_EQ(keyFingerprint(std::string(kRsaKey) + "trailer\r\n"), kRsaFingerprint);
    EXPECT_EQ(keyFingerprint("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"),
              std::nullopt);
    EXPECT_EQ(keyFingerprint(""), std::nullopt);
}

}  // namespace
}  // namespace keldra
