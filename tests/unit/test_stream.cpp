// Streamed uploads: body-mode selection, the chunk-signature chain (AWS's published signed
// streaming example), trailers with their checksums and signature, unsigned streams inside HTTP
// chunked framing (the recorded client requests), and the x-amz-content-sha256 check.
#include "body_fixture.h"

#include <cstdlib>
#include <functional>

#include "digest/hash.h"
#include "auth/sigv4.h"
#include "auth/stream.h"

using bt::head;

namespace {

// ---------------------------------------------------------------- the published example

const char kAccess[] = "AKIAIOSFODNN7EXAMPLE";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kSeed[] = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
const char kSig1[] = "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648";
const char kSig2[] = "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";
const char kSigEnd[] = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";
const char kCrcOfPayload[] = "sK4Y7A==";  // CRC-32 of 66560 "a" (Python zlib)

void use_keys(const char *access, const char *secret) {
  copy_text(s_access_key, sizeof s_access_key, access);
  copy_text(s_secret_key, sizeof s_secret_key, secret);
}

std::vector<std::string> example_headers(const std::string &content_sha = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                                         const std::string &decoded = "66560") {
  return {"Host: s3.amazonaws.com",
          "x-amz-date: 20130524T000000Z",
          "x-amz-storage-class: REDUCED_REDUNDANCY",
          "x-amz-content-sha256: " + content_sha,
          "Content-Encoding: aws-chunked",
          "x-amz-decoded-content-length: " + decoded,
          "Content-Length: 66824",
          std::string("Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                      "aws4_request,SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;"
                      "x-amz-date;x-amz-decoded-content-length;x-amz-storage-class,Signature=") +
              kSeed};
}

std::string chunk1_line(const char *sig = kSig1) { return std::string("10000;chunk-signature=") + sig + "\r\n"; }
std::string chunk2_line(const char *sig = kSig2) { return std::string("400;chunk-signature=") + sig + "\r\n"; }
std::string end_line(const char *sig = kSigEnd) { return std::string("0;chunk-signature=") + sig + "\r\n"; }
std::string chunk1_data() { return std::string(65536, 'a') + "\r\n"; }
std::string chunk2_data() { return std::string(1024, 'a') + "\r\n"; }

// The example body without its closing empty line, so that trailers can follow.
std::string example_chunks() { return chunk1_line() + chunk1_data() + chunk2_line() + chunk2_data() + end_line(); }

// Upper-cases the hexadecimal digits after the last "=" (the signature of a chunk line).
std::string upper(std::string s) {
  size_t from = s.rfind('=');
  for (size_t i = from == std::string::npos ? 0 : from; i < s.size(); i++)
    if (s[i] >= 'a' && s[i] <= 'f') s[i] = (char)(s[i] - 'a' + 'A');
  return s;
}

struct Outcome {
  int rc;
  int status;  // 0 when accepted
  const char *error;
};

void expect_outcome(const bt::Result &r, const Outcome &o) {
  EXPECT_EQ(o.rc, r.rc) << r.error;
  if (o.rc == 0) {
    EXPECT_EQ(66560u, r.data.size());
    EXPECT_TRUE(std::string(66560, 'a') == r.data);
  } else {
    EXPECT_EQ(o.status, r.up.status);
    EXPECT_EQ(o.error, r.error);
    EXPECT_FALSE(r.file_left);
  }
}

class Example : public ::testing::Test {
 protected:
  void SetUp() override { use_keys(kAccess, kSecret); }
  void TearDown() override { use_keys("", ""); }
  bt::Result upload(const std::vector<std::string> &headers, const std::string &body, size_t in_prefix = 100) {
    bt::Req q(head(headers), body.substr(0, in_prefix));
    return bt::run_upload(q, body.substr(in_prefix));
  }
};

TEST_F(Example, StoresTheDecodedPayload) {
  bt::Result r = upload(example_headers(), example_chunks() + "\r\n");
  ASSERT_EQ(0, r.rc) << r.error;
  EXPECT_TRUE(std::string(66560, 'a') == r.data);
  EXPECT_EQ(66560u, r.len);
  EXPECT_EQ(0, r.stream.aws_chunked) << "the stream is cleared once its body was read";
  EXPECT_EQ(0, r.stream.check_sigs);
}

TEST_F(Example, ChunkChain) {
  std::string one = chunk1_data(), two = chunk2_data();
  std::string changed1 = one, changed2 = two;
  changed1[40000] = 'b';
  changed2[1000] = 'b';
  struct Case {
    const char *name;
    std::string body;
    Outcome out;
  } cases[] = {
      {"upper_case_signatures",
       upper(chunk1_line()) + one + upper(chunk2_line()) + two + upper(end_line()) + "\r\n", {0, 0, ""}},
      {"byte_changed_in_first", chunk1_line() + changed1 + chunk2_line() + two + end_line() + "\r\n",
       {-1, 403, "aws-chunked chunk signature mismatch"}},
      {"byte_changed_in_second", chunk1_line() + one + chunk2_line() + changed2 + end_line() + "\r\n",
       {-1, 403, "aws-chunked chunk signature mismatch"}},
      {"swapped", chunk2_line() + two + chunk1_line() + one + end_line() + "\r\n",
       {-1, 403, "aws-chunked chunk signature mismatch"}},
      {"extension_after_signature",
       "10000;chunk-signature=" + std::string(kSig1) + ";x=y\r\n" + one + chunk2_line() + two + end_line() + "\r\n",
       {-1, 500, "malformed aws-chunked chunk line"}},
      {"terminal_changed", chunk1_line() + one + chunk2_line() + two + end_line(kSig1) + "\r\n",
       {-1, 403, "aws-chunked terminal signature mismatch"}},
      {"terminal_malformed", chunk1_line() + one + chunk2_line() + two + "0;chunk-signature=abc\r\n\r\n",
       {-1, 500, "malformed aws-chunked terminal chunk"}},
      {"ends_before_terminal", chunk1_line() + one + chunk2_line() + two + "\r\n",
       {-1, 400, "aws-chunked stream ended before its terminal chunk"}},
      // The input itself ending before the terminal chunk is the same cut.
      {"input_ends_after_a_chunk", chunk1_line() + one + chunk2_line() + two,
       {-1, 400, "aws-chunked stream ended before its terminal chunk"}},
      {"input_ends_inside_a_chunk", chunk1_line() + one + chunk2_line() + two.substr(0, 500),
       {-1, 400, "aws-chunked stream ended before its terminal chunk"}},
      {"bare_sizes", "10000\r\n" + one, {-1, 500, "malformed aws-chunked line"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(upload(example_headers(), c.body), c.out);
  }
}

TEST_F(Example, DecodedLengthMustMatch) {
  bt::Result r = upload(example_headers("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "66561"), example_chunks() + "\r\n");
  ASSERT_EQ(-1, r.rc);
  EXPECT_EQ("aws-chunked length differs from x-amz-decoded-content-length", r.error);
  EXPECT_EQ(500, r.up.status);
  EXPECT_STREQ("Failed to store object body", r.up.message);
}

TEST_F(Example, SignedStreamInsideHttpChunked) {
  // The same signed stream carried by HTTP chunked framing, cut at arbitrary points.
  std::string aws = example_chunks() + "\r\n", wire;
  for (size_t off = 0; off < aws.size(); off += 1000) {
    size_t n = std::min<size_t>(1000, aws.size() - off);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size + aws.substr(off, n) + "\r\n";
  }
  wire += "0\r\n\r\n";
  std::vector<std::string> h = example_headers();
  h[6] = "Transfer-Encoding: chunked";
  bt::Result r = upload(h, wire);
  ASSERT_EQ(0, r.rc) << r.error;
  EXPECT_TRUE(std::string(66560, 'a') == r.data);
}

TEST_F(Example, SignedWithDateHeaderAloneIsStillChained) {
  // A client that signs with Date and sends no x-amz-date: its chunk signatures carry the
  // Date's time, so the chain must be armed with it, not left unchecked.
  std::vector<std::string> h = example_headers();
  h[1] = "Date: Fri, 24 May 2013 00:00:00 GMT";
  std::string changed = chunk1_data();
  changed[5] = 'b';
  expect_outcome(upload(h, example_chunks() + "\r\n"), {0, 0, ""});
  expect_outcome(upload(h, chunk1_line() + changed + chunk2_line() + chunk2_data() + end_line() + "\r\n"),
                 {-1, 403, "aws-chunked chunk signature mismatch"});
}

TEST_F(Example, WithoutSecretKeyNothingIsChecked) {
  use_keys("", "");
  std::string body = chunk1_line(kSig2) + chunk1_data() + end_line(kSig1) + "\r\n";
  bt::Result r = upload(example_headers("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "65536"), body);
  ASSERT_EQ(0, r.rc) << r.error;
  EXPECT_EQ(65536u, r.data.size());
}

// ---------------------------------------------------------------- trailers

// The trailer signature by an independent implementation (Python hmac/hashlib).
std::string python_trailer_sig(const std::vector<std::string> &lines) {
  std::string out = bt::scratch_dir() + "/trailer_sig.txt";
  std::string cmd = std::string("python3 ") + QUILLMAR_SOURCE_DIR + "/tests/unit/trailer_sig.py '" + kSecret +
                    "' 20130524 20130524T000000Z " + kSigEnd;
  for (const auto &l : lines) cmd += " '" + l + "'";
  cmd += " > " + out;
  if (std::system(cmd.c_str()) != 0) return "";
  std::string s = bt::read_file(out);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST_F(Example, TrailerChecks) {
  const std::string crc = std::string("x-amz-checksum-crc32:") + kCrcOfPayload;
  std::string good_sig = python_trailer_sig({crc});
  // The independent signer is part of the test: without python3 the test fails, as any tool
  // the suite needs and does not find.
  ASSERT_EQ(good_sig.size(), 64u) << "python3 is needed for the independent trailer signature";
  std::string bad_sig = good_sig;
  bad_sig[10] = bad_sig[10] == '0' ? '1' : '0';
  struct Case {
    const char *name;
    const char *content_sha;
    std::string trailers;
    Outcome out;
  } cases[] = {
      // The trailer mode promises a trailer signature: trailers without one are refused.
      {"crc_without_signature", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", crc + "\r\n",
       {-1, 403, "x-amz-trailer-signature missing (streamed payload)"}},
      {"no_trailers_at_all", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", "",
       {-1, 403, "x-amz-trailer-signature missing (streamed payload)"}},
      {"crc_and_good_signature", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
       crc + "\r\nx-amz-trailer-signature:" + good_sig + "\r\n", {0, 0, ""}},
      {"bad_signature", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
       crc + "\r\nx-amz-trailer-signature:" + bad_sig + "\r\n",
       {-1, 403, "x-amz-trailer-signature mismatch (streamed payload)"}},
      // A checksum that differs is bad data (400 BadDigest), as for every algorithm.
      {"crc_differs", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", "x-amz-checksum-crc32:sK4Y7Q==\r\n",
       {-1, 400, "x-amz-checksum-crc32 mismatch (streamed payload)"}},
      {"crc_of_6_bytes", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", "x-amz-checksum-crc32:AAAAAAAA\r\n",
       {-1, 400, "x-amz-checksum-crc32 trailer malformed"}},
      // Written in lower case, the value turns on chunk checks but not trailer mode.
      {"lower_case_value_no_trailer_mode", "streaming-aws4-hmac-sha256-payload-trailer",
       "x-amz-checksum-crc32:AAAAAAAA\r\nx-amz-trailer-signature:" + bad_sig + "\r\n", {0, 0, ""}},
      {"other_algorithm_differs", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
       "x-amz-checksum-sha1:Kq5sNclPz7QV2+lfQIuc6R7oRu0=\r\n", {-1, 400, "x-amz-checksum-sha1 mismatch (streamed payload)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(upload(example_headers(c.content_sha), example_chunks() + c.trailers + "\r\n"), c.out);
  }
  // Lower case still checks the chunks.
  std::string changed = chunk1_data();
  changed[5] = 'b';
  expect_outcome(upload(example_headers("streaming-aws4-hmac-sha256-payload"),
                        chunk1_line() + changed + chunk2_line() + chunk2_data() + end_line() + "\r\n"),
                 {-1, 403, "aws-chunked chunk signature mismatch"});
}

// ---------------------------------------------------------------- selection

TEST(StreamSelect, Modes) {
  struct Case {
    const char *name;
    const char *secret;
    std::vector<std::string> headers;
    int aws_chunked, check_sigs, trailer_mode, unsigned_chunks;
  } cases[] = {
      {"streaming_without_encoding", kSecret, {"x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}, 1, 1, 0, 0},
      {"trailer_value", kSecret, {"x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"}, 1, 1, 1, 0},
      {"lower_case_trailer_value", kSecret, {"x-amz-content-sha256: streaming-aws4-hmac-sha256-payload-trailer"}, 1,
       1, 0, 0},
      // Content-Encoding names the object's coding, never the body's framing.
      {"encoding_with_unsigned_payload", kSecret,
       {"Content-Encoding: gzip, AWS-Chunked", "x-amz-content-sha256: UNSIGNED-PAYLOAD"}, 0, 0, 0, 0},
      {"encoding_without_hash", kSecret, {"Content-Encoding: aws-chunked"}, 0, 0, 0, 0},
      // A decoded length announces a stream the payload hash does not name.
      {"decoded_length_with_unsigned_payload", kSecret,
       {"x-amz-decoded-content-length: 5", "x-amz-content-sha256: UNSIGNED-PAYLOAD"}, 1, 1, 1, 0},
      {"decoded_length_without_hash", kSecret, {"x-amz-decoded-content-length: 5"}, 1, 1, 1, 0},
      {"decoded_length_beside_a_digest", kSecret,
       {"x-amz-decoded-content-length: 5", "x-amz-content-sha256: " + std::string(64, 'a')}, 0, 0, 0, 0},
      {"unsigned_trailer", kSecret,
       {"Content-Encoding: aws-chunked", "x-amz-content-sha256: Streaming-Unsigned-Payload-Trailer"}, 1, 0, 0, 1},
      {"no_secret_not_armed", "", {"x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD"}, 1, 0, 0, 0},
      {"plain_upload", kSecret, {"x-amz-content-sha256: UNSIGNED-PAYLOAD"}, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    use_keys("", c.secret);  // an empty access key does not stop chunk checks
    std::vector<std::string> h = c.headers;
    h.push_back("x-amz-date: 20130524T000000Z");
    h.push_back(std::string("Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                            "aws4_request,SignedHeaders=host,Signature=") +
                kSeed);
    bt::Req q(head(h));
    stream_state st{};
    stream_select(&st, q.r.get());
    EXPECT_EQ(c.aws_chunked, st.aws_chunked);
    EXPECT_EQ(c.check_sigs, st.check_sigs);
    EXPECT_EQ(c.trailer_mode, st.trailer_mode);
    EXPECT_EQ(c.unsigned_chunks, st.unsigned_chunks);
    if (c.check_sigs) {
      EXPECT_STREQ(kSeed, st.prev_signature);
      EXPECT_STREQ("20130524", st.scope_date);
    }
  }
  use_keys("", "");
}

TEST(ChunkSignature, MalformedLines) {
  stream_state st;
  memset(&st, 0, sizeof st);
  const std::string sig(64, 'a');
  const std::string lines[] = {
      "10000",                                      // no signature extension
      ";chunk-signature=" + sig,                    // no size
      "10g0;chunk-signature=" + sig,                // size not hexadecimal
      "10000;x=1;chunk-signature=" + sig,           // another extension before it
      "10000;chunk-signature=" + sig.substr(1),     // 63 digits
      "10000;chunk-signature=" + sig + "0",         // 65 digits
      "10000;chunk-signature=" + sig.substr(1) + "z",
  };
  for (const auto &l : lines) EXPECT_EQ(-1, verify_chunk_signature(&st, l.c_str(), S3_EMPTY_SHA256)) << l;
  EXPECT_EQ(0, verify_chunk_signature(&st, ("10000;chunk-signature=" + sig).c_str(), S3_EMPTY_SHA256));
}

// ---------------------------------------------------------------- unsigned streams

TEST(UnsignedStream, BareSizesAndTrailers) {
  // CRC-32 "NhCmhg==" and SHA-256 "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=" of "hello"
  // (Python zlib / hashlib).
  struct Case {
    const char *name;
    std::vector<std::string> extra;
    std::string body;
    int status;  // 0 accepted
    const char *error;
  } cases[] = {
      {"crc32_trailer", {"x-amz-trailer: x-amz-checksum-crc32"},
       "3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n", 0, ""},
      {"crc32_differs", {}, "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhw==\r\n\r\n", 400,
       "x-amz-checksum-crc32 mismatch (streamed payload)"},
      {"sha256_trailer_unannounced", {}, "5\r\nhello\r\n0\r\nx-amz-checksum-sha256:LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=\r\n\r\n",
       0, ""},
      {"sha256_differs", {"x-amz-trailer: x-amz-checksum-sha256"},
       "5\r\nhello\r\n0\r\nx-amz-checksum-sha256:LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCA=\r\n\r\n", 400,
       "x-amz-checksum-sha256 mismatch (streamed payload)"},
      {"sha256_malformed", {"x-amz-trailer: x-amz-checksum-sha256"},
       "5\r\nhello\r\n0\r\nx-amz-checksum-sha256:LPJNul+w\r\n\r\n", 400, "x-amz-checksum-sha256 trailer malformed"},
      {"size_not_hex", {}, "zz\r\nhello\r\n0\r\n\r\n", 500, "malformed aws-chunked line"},
      {"decoded_length_differs", {"x-amz-decoded-content-length: 6"}, "5\r\nhello\r\n0\r\n\r\n", 500,
       "aws-chunked length differs from x-amz-decoded-content-length"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h = {"x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER", "Content-Length: 1"};
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    bt::Req q(head(h));
    bt::Result r = bt::run_upload(q, c.body);
    if (c.status == 0) {
      ASSERT_EQ(0, r.rc) << r.error;
      EXPECT_EQ("hello", r.data);
    } else {
      EXPECT_EQ(-1, r.rc);
      EXPECT_EQ(c.status, r.up.status);
      EXPECT_EQ(c.error, r.error);
    }
  }
}

// Every recorded aws-chunked request decodes to the payload its client sent: the length it
// declared, and the checksum trailer it computed.
void each_request(const std::string &dir, const std::function<void(const std::string &)> &fn) {
  plat_dir *d = plat_dir_open(dir.c_str());
  ASSERT_TRUE(d) << "no captures at " << dir;
  char name[512];
  int is_dir;
  while (plat_dir_next(d, name, sizeof name, &is_dir)) {
    std::string p = dir + "/" + name;
    if (is_dir) {
      each_request(p, fn);
    } else if (p.size() > 4 && p.compare(p.size() - 4, 4, ".req") == 0) {
      fn(p);
    }
  }
  plat_dir_close(d);
}

TEST(UnsignedStream, RecordedClientRequests) {
  use_keys("AKIDWIRECAPTURE00001", "wireCaptureSecretKey/0123456789abcdefghij");
  int seen = 0;
  each_request(std::string(QUILLMAR_DATA_DIR) + "/requests", [&](const std::string &path) {
    std::string raw = bt::read_file(path);
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string h = raw.substr(0, end + 4), body = raw.substr(end + 4);
    owned_str enc(hdr_value(h.data(), h.size(), "content-encoding"));
    if (!enc.get() || !icontains(enc.get(), "aws-chunked") || body.empty()) return;
    SCOPED_TRACE(path);
    seen++;
    owned_str declared(hdr_value(h.data(), h.size(), "x-amz-decoded-content-length"));
    ASSERT_TRUE(declared.get());
    size_t split = body.size() / 3;
    bt::Req q(h, body.substr(0, split));
    bt::Result r = bt::run_upload(q, body.substr(split));
    ASSERT_EQ(0, r.rc) << r.error;
    EXPECT_EQ(std::string(declared.get()), std::to_string(r.len));
    EXPECT_EQ(r.len, r.data.size());
    if (path.find("06-put-readstream-small") != std::string::npos) {
      EXPECT_EQ("hello wire capture\n", r.data);
    }
  });
  EXPECT_GE(seen, 5);
  use_keys("", "");
}

TEST(UnsignedStream, CutShortInsideHttpChunked) {
  // The JS SDK framing with the connection lost after the first chunk.
  std::string h = head({"content-encoding: aws-chunked", "transfer-encoding: chunked",
                        "x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER"});
  bt::Req q(h);
  bt::Result r = bt::run_upload(q, "3\r\n13\r\n\r\n13\r\nhello wire capture\n\r\n");
  EXPECT_EQ(-1, r.rc);
  EXPECT_EQ("aws-chunked stream ended before its terminal chunk", r.error);
  EXPECT_EQ(400, r.up.status);
  EXPECT_STREQ("IncompleteBody", r.up.code);
}

// ---------------------------------------------------------------- x-amz-content-sha256

TEST(PayloadHash, ComparesDigestsOnly) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  unsigned char sha[32];
  sha256_raw("abc", 3, sha);
  EXPECT_EQ(0, payload_hash_differs(good.c_str(), sha));
  EXPECT_EQ(0, payload_hash_differs(upper(good).c_str(), sha));
  EXPECT_EQ(1, payload_hash_differs((good.substr(0, 63) + "e").c_str(), sha));
  EXPECT_EQ(0, payload_hash_differs(good.substr(0, 63).c_str(), sha));
  EXPECT_EQ(0, payload_hash_differs("UNSIGNED-PAYLOAD", sha));
  EXPECT_EQ(0, payload_hash_differs("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", sha));
  EXPECT_EQ(0, payload_hash_differs("", sha));
}

}  // namespace
