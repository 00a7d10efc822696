// Signature Version 2 pieces: HMAC-SHA1 and Base64 encoding, the Authorization parser, the string
// to sign (x-amz-* headers, sub-resources and response overrides, values a presigned URL carries
// in its query) and the signature of a form's policy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/sigv2.h"
#include "base/state.h"
#include "base/text.h"
#include "digest/hash.h"

namespace {

constexpr char EX_ACCESS[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char EX_SECRET[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct KeyScope {
  KeyScope(const char *access, const char *secret) {
    copy_text(s_access_key, sizeof s_access_key, access);
    copy_text(s_secret_key, sizeof s_secret_key, secret);
  }
  ~KeyScope() {
    s_access_key[0] = 0;
    s_secret_key[0] = 0;
  }
};

std::string hex(const unsigned char *p, size_t n) {
  char out[41];
  hex_encode(p, n, out);
  return std::string(out, 2 * n);
}

TEST(HmacSha1, Rfc2202AndKeyLengths) {
  struct { std::string key, msg; const char *mac; } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // A 64-byte key is used as it is, a 65-byte one through its SHA-1.
      {std::string(64, 'k'), "boundary key", "aece135b2ffed495db245008b5b9db1a8619123c"},
      {std::string(65, 'k'), "boundary key", "99591b00bc944a776f35d2aa184ad2526f9d6f78"},
  };
  for (const auto &c : cases) {
    unsigned char mac[20];
    hmac_sha1(c.key.data(), c.key.size(), c.msg.data(), c.msg.size(), mac);
    EXPECT_EQ(hex(mac, 20), c.mac);
    // Fed in pieces, the same MAC.
    hmac_sha1_ctx h;
    hmac_sha1_init(&h, c.key.data(), c.key.size());
    for (char ch : c.msg) hmac_sha1_update(&h, &ch, 1);
    hmac_sha1_final(&h, mac);
    EXPECT_EQ(hex(mac, 20), c.mac);
  }
}

TEST(Base64Encode, Rfc4648Vectors) {
  const char *cases[][2] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    char out[16];
    size_t n = base64_encode(c[0], strlen(c[0]), out);
    EXPECT_EQ(std::string(out, n), c[1]);
    EXPECT_EQ(out[n], 0);
  }
}

TEST(SigV2Authz, Parses) {
  struct { const char *value; int rc; const char *key, *sig; } cases[] = {
      {"AWS AKID:c2lnbmF0dXJl", 0, "AKID", "c2lnbmF0dXJl"},
      {"AWS AKID:", -1, "", ""},
      {"AWS :sig", -1, "", ""},
      {"AWS AKIDsig", -1, "", ""},
      {"aws AKID:sig", -1, "", ""},  // the scheme is written as S3 writes it
      {"AWS4-HMAC-SHA256 Credential=x", -1, "", ""},
  };
  for (const auto &c : cases) {
    char key[128], sig[129];
    EXPECT_EQ(parse_sigv2_authz(c.value, key, sig), c.rc) << c.value;
    if (c.rc == 0) {
      EXPECT_STREQ(key, c.key);
      EXPECT_STREQ(sig, c.sig);
    }
  }
  std::string long_key = "AWS " + std::string(128, 'k') + ":sig";
  char key[128], sig[129];
  EXPECT_EQ(parse_sigv2_authz(long_key.c_str(), key, sig), -1);
}

std::string sts_of(const char *method, const char *resource, const char *query,
                   const char *date_line, const std::string &head, int from_query = 0) {
  sigv2_request in = {method, resource, query, date_line, head.data(), head.size(), from_query};
  size_t n = 0;
  owned_str s(sigv2_string_to_sign(&in, &n));
  return s.get() ? std::string(s.get(), n) : "(null)";
}

TEST(SigV2StringToSign, PublishedExamples) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  const std::string head =
      "GET /photos/puppy.jpg HTTP/1.1\r\nHost: johnsmith.s3.amazonaws.com\r\n"
      "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\n\r\n";
  struct { const char *resource, *signature; } cases[] = {
      {"/awsexamplebucket1/photos/puppy.jpg", "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"/johnsmith/photos/puppy.jpg", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
  };
  for (const auto &c : cases) {
    std::string sts = sts_of("GET", c.resource, "", "Tue, 27 Mar 2007 19:36:42 +0000", head);
    EXPECT_EQ(sts, std::string("GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n") + c.resource);
    char sig[29];
    sigv2_sign(sts.data(), sts.size(), sig);
    EXPECT_STREQ(sig, c.signature);
  }
}

TEST(SigV2StringToSign, HeadersAndSubresources) {
  const std::string head =
      "PUT /b/k HTTP/1.1\r\nHost: h\r\nContent-Type:  text/plain \r\nContent-MD5: bWQ1\r\n"
      "X-Amz-Meta-B: 2\r\nx-amz-meta-a:   one  two \r\nx-amz-meta-b: 3\r\n"
      " x-amz-meta-folded: not a header\r\nx-amz-date: Thu, 10 Dec 2026 12:00:00 GMT\r\n\r\n";
  struct { const char *what, *query, *want_tail; } cases[] = {
      {"no query", "", "/b/k"},
      {"parameters that are not sub-resources stay out", "prefix=a&list-type=2&max-keys=3", "/b/k"},
      {"sub-resources in name order, values decoded",
       "uploadId=abc%2Fd&partNumber=2&prefix=x&acl", "/b/k?acl&partNumber=2&uploadId=abc/d"},
      {"response overrides decoded",
       "response-expires=Thu%2C%2001%20Jan&response-content-type=text%2Fx%20y",
       "/b/k?response-content-type=text/x y&response-expires=Thu, 01 Jan"},
      {"a name with and without its =", "uploads=&delete", "/b/k?delete&uploads="},
      {"names compare as sent", "ACL&Acl=1&tagging", "/b/k?tagging"},
  };
  const std::string headers =
      "PUT\nbWQ1\ntext/plain\n\nx-amz-date:Thu, 10 Dec 2026 12:00:00 GMT\n"
      "x-amz-meta-a:one  two\nx-amz-meta-b:2,3\n";
  for (const auto &c : cases)
    EXPECT_EQ(sts_of("PUT", "/b/k", c.query, "", head), headers + c.want_tail) << c.what;
}

TEST(SigV2StringToSign, PresignedValuesFromTheQuery) {
  const std::string bare = "PUT /b/k HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string typed = "PUT /b/k HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\r\nx-amz-acl: private\r\n\r\n";
  const char *query = "AWSAccessKeyId=K&Signature=S&Expires=9&content-type=text%2Fq&x-amz-acl=public-read"
                      "&X-Amz-Meta-Q=v%20w";
  // Without the headers, the values the URL carries are the ones signed.
  EXPECT_EQ(sts_of("PUT", "/b/k", query, "9", bare, 1),
            "PUT\n\ntext/q\n9\nx-amz-acl:public-read\nx-amz-meta-q:v w\n/b/k");
  // A header that is sent is the one signed, never joined with the query's.
  EXPECT_EQ(sts_of("PUT", "/b/k", query, "9", typed, 1),
            "PUT\n\na/b\n9\nx-amz-acl:private\nx-amz-meta-q:v w\n/b/k");
  // Header authentication reads the head alone.
  EXPECT_EQ(sts_of("PUT", "/b/k", query, "9", bare, 0), "PUT\n\n\n9\n/b/k");
}

TEST(SigV2Policy, SignatureOfTheBase64Text) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  // A policy and signature made by boto3's generate_presigned_post under the example key.
  const char *policy =
      "eyJleHBpcmF0aW9uIjogIjIwMjYtMTItMTBUMjE6MDQ6NTRaIiwgImNvbmRpdGlvbnMiOiBbeyJidWNrZXQiOiAid"
      "jJiIn0sIFsic3RhcnRzLXdpdGgiLCAiJGtleSIsICJmb3JtLyJdXX0=";
  const char *sig = "E9Z/nILfZAG9X5jGMKM76Ps9PSY=";
  EXPECT_EQ(sigv2_verify_policy(policy, EX_ACCESS, sig), 1);
  EXPECT_EQ(sigv2_verify_policy(policy, "AKIDOTHER", sig), -1);
  EXPECT_EQ(sigv2_verify_policy(policy, EX_ACCESS, "E9Z/nILfZAG9X5jGMKM76Ps9PSY"), 0);
  std::string changed = policy;
  changed[10] = 'X';
  EXPECT_EQ(sigv2_verify_policy(changed.c_str(), EX_ACCESS, sig), 0);
}

}  // namespace
