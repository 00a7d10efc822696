// Signature Version 2 over raw HTTP: the published examples and requests signed by botocore's own
// signers at a fixed time (tests/data/sigv2), served by the server in this process with its clock
// moved to that time; then the same requests changed after signing, expired or from another key.
#include <gtest/gtest.h>

#include <string>

#include "base/state.h"
#include "harness.h"
#include "platform/platform.h"

namespace {

constexpr char kAccess[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr int64_t kSignedAt = 1796904000;  // the Date of every request in tests/data/sigv2
constexpr int64_t kExampleAt = 1175024202;  // Tue, 27 Mar 2007 19:36:42 +0000

std::string load(const std::string &name) {
  std::string req = qt::read_file(qt::data_dir() + "/sigv2/" + name + ".req");
  EXPECT_FALSE(req.empty()) << "tests/data/sigv2/" << name << ".req is missing";
  return req;
}

// The request with its first `from` replaced by `to`.
std::string changed(std::string req, const std::string &from, const std::string &to) {
  size_t at = req.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) req.replace(at, from.size(), to);
  return req;
}

// Moves the server's clock so that now is t.
void clock_at(int64_t t) { server_set_clock_offset(t - plat_time_now()); }

class SigV2 : public ::testing::Test {
 protected:
  static qt::Server *server;
  static void SetUpTestSuite() {
    server = new qt::Server(kAccess, kSecret);
    clock_at(kSignedAt);
    qt::Response r = qt::send_raw(server->port, load("h01_create_bucket"));
    ASSERT_EQ(r.status, 200) << r.raw;
    r = qt::send_raw(server->port, load("h02_put_object"));
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  static void TearDownTestSuite() {
    server_set_clock_offset(0);
    delete server;
    server = nullptr;
  }
  void SetUp() override { clock_at(kSignedAt); }
  static qt::Response send(const std::string &bytes) { return qt::send_raw(server->port, bytes); }
  static void expect_refused(const qt::Response &r, int status, const std::string &code,
                             const std::string &what) {
    EXPECT_EQ(r.status, status) << what << "\n" << r.raw;
    EXPECT_NE(r.body.find("<Code>" + code + "</Code>"), std::string::npos) << what << "\n" << r.body;
  }
};
qt::Server *SigV2::server = nullptr;

TEST_F(SigV2, PublishedExamplesServed) {
  // Path-style requests give the published strings to sign: the resource names the bucket.
  for (const char *bucket : {"awsexamplebucket1", "johnsmith"}) {
    qt::write_file(server->path(std::string(bucket) + "/photos/puppy.jpg"), "puppy");
  }
  struct { const char *bucket, *signature; } cases[] = {
      {"awsexamplebucket1", "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"johnsmith", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
  };
  clock_at(kExampleAt);
  for (const auto &c : cases) {
    std::string req = std::string("GET /") + c.bucket +
                      "/photos/puppy.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Date: Tue, 27 Mar 2007 19:36:42 +0000\r\n"
                      "Authorization: AWS AKIAIOSFODNN7EXAMPLE:" + c.signature + "\r\n\r\n";
    qt::Response r = send(req);
    EXPECT_EQ(r.status, 200) << c.bucket << "\n" << r.raw;
    EXPECT_EQ(r.body, "puppy");
    // The other example's signature does not open this bucket; the document shows what was
    // signed, as text and as bytes.
    std::string other = changed(req, c.signature, &c == &cases[0] ? cases[1].signature : cases[0].signature);
    r = send(other);
    expect_refused(r, 403, "SignatureDoesNotMatch", c.bucket);
    EXPECT_NE(r.body.find(std::string("<StringToSign>GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/") +
                          c.bucket + "/photos/puppy.jpg</StringToSign>"),
              std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<StringToSignBytes>47 45 54 0a 0a 0a 54 75 65"), std::string::npos);
    EXPECT_NE(r.body.find("<AWSAccessKeyId>AKIAIOSFODNN7EXAMPLE</AWSAccessKeyId>"), std::string::npos);
  }
}

TEST_F(SigV2, BotocoreHeaderSignedRequestsServed) {
  EXPECT_EQ(qt::read_file(server->path("sig2/dir/a b.txt")), "signed by botocore");
  qt::Response r = send(load("h03_get_overrides"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "signed by botocore");
  EXPECT_EQ(r.header("Content-Type"), "text/x-signed");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"x.txt\"");
  for (const char *name : {"h04_get_acl", "h05_get_location", "h06_list_prefix"}) {
    r = send(load(name));
    EXPECT_EQ(r.status, 200) << name << "\n" << r.raw;
  }
  EXPECT_NE(r.body.find("<Key>dir/a b.txt</Key>"), std::string::npos) << r.body;
  // Addressed by its Host, the bucket is still the resource's first segment, and is signed.
  const std::string vhost = load("h11_vhost_get");
  r = send(vhost);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/x-vhost");
  r = send(changed(vhost, "Host: sig2.localhost", "Host: sig3.localhost"));
  expect_refused(r, 403, "SignatureDoesNotMatch", "another bucket in the Host");
  qt::write_file(server->path("sig2/gone.txt"), "x");
  r = send(load("h07_multi_delete"));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(qt::file_exists(server->path("sig2/gone.txt")));
}

// Each change made after signing is refused, and nothing on disk changes.
TEST_F(SigV2, ChangesAfterSigningRefused) {
  const std::string get = load("h03_get_overrides"), put = load("h02_put_object");
  struct { const char *what; std::string req; } cases[] = {
      {"another key", changed(get, "/sig2/dir/a%20b.txt", "/sig2/dir/a%20c.txt")},
      {"another response override", changed(get, "text%2Fx-signed", "text%2Fhtml")},
      {"a response override added", changed(get, "?", "?response-expires=0&")},
      {"a sub-resource added", changed(get, "?", "?acl&")},
      {"another method", changed(get, "GET ", "DELETE ")},
      {"another Date", changed(get, "12:00:00 GMT", "12:00:01 GMT")},
      {"an x-amz header added", changed(get, "Date:", "x-amz-copy-source: /sig2/other\r\nDate:")},
      {"another signed metadata value", changed(put, "blue", "red")},
      {"another Content-Type", changed(put, "text/plain", "text/html")},
      {"a signature that is not the computed one", changed(get, "AWS AKIAIOSFODNN7EXAMPLE:", "AWS AKIAIOSFODNN7EXAMPLE:x")},
  };
  for (const auto &c : cases) {
    qt::Response r = send(c.req);
    expect_refused(r, 403, "SignatureDoesNotMatch", c.what);
  }
  EXPECT_FALSE(qt::file_exists(server->path("sig2/dir/a c.txt")));
  EXPECT_EQ(qt::read_file(server->path("sig2/dir/a b.txt")), "signed by botocore");
  // Query parameters that are not sub-resources are outside the string to sign by design.
  qt::Response r = send(changed(load("h06_list_prefix"), "prefix=dir%2F", "prefix=zzz"));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.find("<Key>"), std::string::npos) << r.body;
}

TEST_F(SigV2, KeysAndClockRefusals) {
  qt::Response r = send(load("h08_wrong_key"));
  expect_refused(r, 403, "InvalidAccessKeyId", "another access key");
  EXPECT_NE(r.body.find("<AWSAccessKeyId>AKIDNOTTHESERVERSKEY</AWSAccessKeyId>"), std::string::npos);
  expect_refused(send(load("h09_wrong_secret")), 403, "SignatureDoesNotMatch", "another secret");

  // 15 minutes either way are within the skew; a second more is not.
  const std::string get = load("h03_get_overrides");
  for (int64_t d : {-900, 900}) {
    clock_at(kSignedAt + d);
    EXPECT_EQ(send(get).status, 200) << d;
  }
  for (int64_t d : {-901, 901}) {
    clock_at(kSignedAt + d);
    expect_refused(send(get), 403, "RequestTimeTooSkewed", std::to_string(d));
  }
  clock_at(kSignedAt);
  struct { const char *what; std::string req; int status; const char *code; } cases[] = {
      {"no date", changed(get, "Date: Thu, 10 Dec 2026 12:00:00 GMT\r\n", ""), 403, "AccessDenied"},
      {"a date that does not read", changed(get, "Thu, 10 Dec 2026", "Thu, 40 Dec 2026"), 403,
       "AccessDenied"},
      {"no colon", changed(get, "AWS AKIAIOSFODNN7EXAMPLE:", "AWS AKIAIOSFODNN7EXAMPLE"), 400,
       "InvalidArgument"},
      {"with a presigned query", changed(get, "?", "?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&"), 400,
       "InvalidArgument"},
  };
  for (const auto &c : cases) expect_refused(send(c.req), c.status, c.code, c.what);
}

TEST_F(SigV2, PresignedQueryServedUntilItExpires) {
  const std::string get = load("q01_get");
  qt::Response r = send(get);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "text/x-presigned");
  // The Content-Type it signed travels in the query; the upload needs no header for it.
  r = send(load("q02_put_typed"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(qt::read_file(server->path("sig2/q.txt")), "presigned put");
  r = send(changed(load("q02_put_typed"), "text%2Fx-q", "text%2Fhtml"));
  expect_refused(r, 403, "SignatureDoesNotMatch", "another content-type");

  clock_at(kSignedAt + 3600);
  EXPECT_EQ(send(get).status, 200);
  clock_at(kSignedAt + 3601);
  r = send(get);
  expect_refused(r, 403, "AccessDenied", "expired");
  EXPECT_NE(r.body.find("<Message>Request has expired</Message>"), std::string::npos);
  EXPECT_NE(r.body.find("<Expires>2026-12-10T13:00:00Z</Expires>"), std::string::npos) << r.body;
  clock_at(kSignedAt);

  struct { const char *what; std::string req; const char *code; } cases[] = {
      {"a later Expires", changed(get, "Expires=1796907600", "Expires=1796907601"),
       "SignatureDoesNotMatch"},
      {"another override", changed(get, "x-presigned", "x-other"), "SignatureDoesNotMatch"},
      {"another access key", changed(get, "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE", "AWSAccessKeyId=AKIDOTHER"),
       "InvalidAccessKeyId"},
      {"no Expires", changed(get, "Expires=", "Expire="), "AccessDenied"},
      {"Expires not a number", changed(get, "Expires=1796907600", "Expires=soon"), "AccessDenied"},
  };
  for (const auto &c : cases) expect_refused(send(c.req), 403, c.code, c.what);
}

TEST_F(SigV2, FormSignedWithVersion2) {
  const std::string form = load("f01_form");
  qt::Response r = send(form);
  ASSERT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(qt::read_file(server->path("sig2/form/up.txt")), "form body");

  struct { const char *what; std::string req; int status; const char *code; } cases[] = {
      {"another key field", changed(form, "form/${filename}", "other/${filename}"), 403,
       "AccessDenied"},
      {"another signature", changed(form, "name=\"signature\"\r\n\r\n", "name=\"signature\"\r\n\r\nx"),
       403, "SignatureDoesNotMatch"},
      {"another access key", changed(form, "\r\n\r\nAKIAIOSFODNN7EXAMPLE", "\r\n\r\nAKIDOTHER0000000000X"),
       403, "InvalidAccessKeyId"},
      {"no signature", changed(form, "name=\"signature\"", "name=\"x-ignore-signature\""), 400,
       "InvalidArgument"},
  };
  for (const auto &c : cases) expect_refused(send(c.req), c.status, c.code, c.what);
  EXPECT_FALSE(qt::file_exists(server->path("sig2/other/up.txt")));
  // The policy's expiration holds as for any form.
  clock_at(kSignedAt + 3601);
  expect_refused(send(form), 403, "AccessDenied", "policy expired");
}

TEST_F(SigV2, DeleteSignedByBotocore) {
  qt::write_file(server->path("sig2/dir/a b.txt"), "to delete");
  qt::Response r = send(load("h10_delete_object"));
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_FALSE(qt::file_exists(server->path("sig2/dir/a b.txt")));
  // Put back for the other cases, whatever order they run in.
  ASSERT_EQ(send(load("h02_put_object")).status, 200);
}

}  // namespace
