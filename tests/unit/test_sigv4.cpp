// Unit tests of header signature verification: the Authorization parser, the canonical query, the
// published S3 examples, every header-signed request captured from real clients, and check_auth.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "digest/hash.h"
#include "auth/sigv4.h"
#include "base/state.h"
#include "http/request.h"
#include "quillmar-s3.h"
#include "../support/signer.h"

namespace {

// The parts of a raw request that verification reads, taken apart the way the head reader does.
struct RawRequest {
  std::string method, path, query, authorization, host, amz_date, content_sha256, head;
};

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Parses the request line and head of raw bytes (CR LF or LF line ends); false when no head.
bool parse_raw(const std::string &raw, RawRequest *r) {
  size_t end = raw.find("\r\n\r\n");
  size_t end_len = 4;
  if (end == std::string::npos) {
    end = raw.find("\n\n");
    end_len = 2;
  }
  if (end == std::string::npos) return false;
  r->head = raw.substr(0, end + end_len);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r->method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r->path = target.substr(0, q);
  r->query = q == std::string::npos ? "" : target.substr(q + 1);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    std::string *dst = name == "authorization"          ? &r->authorization
                       : name == "host"                 ? &r->host
                       : name == "x-amz-date"           ? &r->amz_date
                       : name == "x-amz-content-sha256" ? &r->content_sha256
                                                        : nullptr;
    if (dst && dst->empty()) *dst = value;
  }
  return true;
}

int verify(const RawRequest &r) {
  return verify_sigv4(r.method.c_str(), r.path.c_str(), r.query.c_str(), r.authorization.c_str(),
                      r.host.c_str(), r.amz_date.c_str(), r.content_sha256.c_str(), r.head.c_str(),
                      r.head.size());
}

int verify_raw(const std::string &raw) {
  RawRequest r;
  if (!parse_raw(raw, &r)) return -99;
  return verify(r);
}

void set_keys(const char *access, const char *secret) {
  copy_text(s_access_key, sizeof s_access_key, access);
  copy_text(s_secret_key, sizeof s_secret_key, secret);
}

struct KeyScope {
  KeyScope(const char *access, const char *secret) { set_keys(access, secret); }
  ~KeyScope() { set_keys("", ""); }
};

constexpr char EX_ACCESS[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char EX_SECRET[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char EX_CRED[] = "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
#define EMPTY_SHA "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

// The worked S3 examples published with the signature documentation.
const std::string EX_GET_RANGE =
    "GET /test.txt HTTP/1.1\r\n"
    "Host: examplebucket.s3.amazonaws.com\r\n"
    "Range: bytes=0-9\r\n"
    "x-amz-content-sha256: " EMPTY_SHA "\r\n"
    "x-amz-date: 20130524T000000Z\r\n"
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
    "aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,Signature="
    "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41\r\n\r\n";

const std::string EX_PUT =
    "PUT /test%24file.text HTTP/1.1\r\n"
    "Host: examplebucket.s3.amazonaws.com\r\n"
    "Date: Fri, 24 May 2013 00:00:00 GMT\r\n"
    "x-amz-date: 20130524T000000Z\r\n"
    "x-amz-storage-class: REDUCED_REDUNDANCY\r\n"
    "x-amz-content-sha256: 44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\r\n"
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
    "aws4_request,SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
    "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd\r\n\r\n";

const std::string EX_LIFECYCLE =
    "GET /?lifecycle HTTP/1.1\r\n"
    "Host: examplebucket.s3.amazonaws.com\r\n"
    "x-amz-content-sha256: " EMPTY_SHA "\r\n"
    "x-amz-date: 20130524T000000Z\r\n"
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
    "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
    "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543\r\n\r\n";

const std::string EX_LIST =
    "GET /?max-keys=2&prefix=J HTTP/1.1\r\n"
    "Host: examplebucket.s3.amazonaws.com\r\n"
    "x-amz-content-sha256: " EMPTY_SHA "\r\n"
    "x-amz-date: 20130524T000000Z\r\n"
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
    "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
    "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7\r\n\r\n";

const std::string EX_STREAMING =
    "PUT /examplebucket/chunkObject.txt HTTP/1.1\r\n"
    "Host: s3.amazonaws.com\r\n"
    "x-amz-date: 20130524T000000Z\r\n"
    "x-amz-storage-class: REDUCED_REDUNDANCY\r\n"
    "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n"
    "Content-Encoding: aws-chunked\r\n"
    "x-amz-decoded-content-length: 66560\r\n"
    "Content-Length: 66824\r\n"
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
    "aws4_request,SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;"
    "x-amz-date;x-amz-decoded-content-length;x-amz-storage-class,Signature="
    "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9\r\n\r\n";

std::string replace_once(std::string s, const std::string &from, const std::string &to) {
  size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

char flip(char c) { return c == 'a' ? 'b' : 'a'; }

// Every signed element of a request changed by one byte: method, path, query and the value of
// each header named in SignedHeaders.
std::vector<std::pair<std::string, std::string>> one_byte_changes(const std::string &raw) {
  std::vector<std::pair<std::string, std::string>> out;
  RawRequest r;
  parse_raw(raw, &r);
  std::string m = raw;
  m[0] = (char)(m[0] + 1);
  out.push_back({"method", m});
  m = raw;
  m[r.method.size() + 2] = flip(m[r.method.size() + 2]);
  out.push_back({"path", m});
  if (!r.query.empty()) {
    m = raw;
    size_t q = raw.find('?') + 1;
    m[q] = flip(m[q]);
    out.push_back({"query", m});
  }
  size_t sh = r.authorization.find("SignedHeaders=") + 14;
  std::string names = r.authorization.substr(sh, r.authorization.find(',', sh) - sh);
  std::stringstream ss(names);
  std::string name;
  while (std::getline(ss, name, ';')) {
    // The first line of that header in the head, matched without regard to case.
    std::string lraw = lower(raw);
    size_t at = lraw.find("\r\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << name;
    size_t eol = raw.find("\r\n", at + 2);
    m = raw;
    m[eol - 1] = flip(m[eol - 1]);
    out.push_back({name, m});
  }
  m = raw;
  size_t sig = raw.find("Signature=") + 10;
  m[sig] = flip(m[sig]);
  out.push_back({"signature", m});
  m = replace_once(raw, "/20130524/", "/20130525/");
  out.push_back({"credential date", m});
  return out;
}

}  // namespace

TEST(ParseAuthz, Table) {
  const std::string sig64(64, 'a');
  struct {
    const char *name;
    std::string value;
    int rc;
    std::string key;
    const char *date;
    std::string region;
    const char *signed_headers;
  } cases[] = {
      {"complete", "AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,"
                   "SignedHeaders=host;x-amz-date,Signature=" + sig64,
       0, "AK", "20130524", "us-east-1", "host;x-amz-date"},
      {"another region", "AWS4-HMAC-SHA256 Credential=AK/20130524/eu-west-1/s3/aws4_request,"
                         "SignedHeaders=host,Signature=" + sig64,
       0, "AK", "20130524", "eu-west-1", "host"},
      {"region of 63", "AWS4-HMAC-SHA256 Credential=AK/d/" + std::string(63, 'r') + "/s3/aws4_request,"
                       "SignedHeaders=host,Signature=" + sig64,
       0, "AK", "d", std::string(63, 'r'), "host"},
      {"region of 64", "AWS4-HMAC-SHA256 Credential=AK/d/" + std::string(64, 'r') + "/s3/aws4_request,"
                       "SignedHeaders=host,Signature=" + sig64, -1, "", "", "", ""},
      {"empty region", "AWS4-HMAC-SHA256 Credential=AK/d//s3/aws4_request,SignedHeaders=host,Signature=" + sig64,
       -1, "", "", "", ""},
      {"lower-case scheme", "aws4-hmac-sha256 Credential=AK/d/r,SignedHeaders=host,Signature=" + sig64,
       0, "AK", "d", "r", "host"},
      {"blanks after commas", "AWS4-HMAC-SHA256 Credential=AK/d/x, SignedHeaders=host, Signature=" + sig64,
       0, "AK", "d", "x", "host"},
      {"trailing semicolon", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=host;,Signature=" + sig64,
       0, "AK", "d", "x", "host;"},
      {"empty key and date", "AWS4-HMAC-SHA256 Credential=//r,SignedHeaders=,Signature=" + sig64,
       0, "", "", "r", ""},
      {"other scheme", "AWS AK:c2lnbmF0dXJl", -1, "", "", "", ""},
      {"scheme without blank", "AWS4-HMAC-SHA256Credential=AK/d/x,SignedHeaders=host,Signature=" + sig64,
       -1, "", "", "", ""},
      {"no credential", "AWS4-HMAC-SHA256 SignedHeaders=host,Signature=" + sig64, -1, "", "", "", ""},
      {"credential without slash", "AWS4-HMAC-SHA256 Credential=AK,SignedHeaders=host,Signature=" + sig64,
       -1, "", "", "", ""},
      {"credential with one slash", "AWS4-HMAC-SHA256 Credential=AK/d,SignedHeaders=host,Signature=" + sig64,
       -1, "", "", "", ""},
      {"no signed headers", "AWS4-HMAC-SHA256 Credential=AK/d/x,Signature=" + sig64, -1, "", "", "", ""},
      {"signed headers unterminated", "AWS4-HMAC-SHA256 Signature=" + sig64 + ",Credential=AK/d/x,"
                                      "SignedHeaders=host", -1, "", "", "", ""},
      {"no signature", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=host,", -1, "", "", "", ""},
      {"signature of 7", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=host,Signature=abcdef0", -1, "",
       "", "", ""},
      {"signature of 8", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=host,Signature=abcdef01", 0, "AK",
       "d", "x", "host"},
      {"signature of 128", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=host,Signature=" +
                               std::string(128, 'f'), 0, "AK", "d", "x", "host"},
      {"signature of 129", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=host,Signature=" +
                               std::string(129, 'f'), -1, "", "", "", ""},
      {"key of 127", "AWS4-HMAC-SHA256 Credential=" + std::string(127, 'K') + "/d/x,SignedHeaders=host,"
                     "Signature=" + sig64, 0, std::string(127, 'K'), "d", "x", "host"},
      {"key of 128", "AWS4-HMAC-SHA256 Credential=" + std::string(128, 'K') + "/d/x,SignedHeaders=host,"
                     "Signature=" + sig64, -1, "", "", "", ""},
      {"date of 64", "AWS4-HMAC-SHA256 Credential=AK/" + std::string(64, '2') + "/x,SignedHeaders=host,"
                     "Signature=" + sig64, -1, "", "", "", ""},
      {"signed headers of 512", "AWS4-HMAC-SHA256 Credential=AK/d/x,SignedHeaders=" + std::string(512, 'h') +
                                ",Signature=" + sig64, -1, "", "", "", ""},
      {"empty", "", -1, "", "", "", ""},
  };
  for (auto &c : cases) {
    char key[128], date[64], region[SIGV4_REGION_MAX + 1], sh[512], sig[129];
    int rc = parse_sigv4_authz(c.value.c_str(), key, date, region, sh, sig);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0 && c.rc == 0) {
      EXPECT_EQ(std::string(key), c.key) << c.name;
      EXPECT_STREQ(date, c.date) << c.name;
      EXPECT_EQ(std::string(region), c.region) << c.name;
      EXPECT_STREQ(sh, c.signed_headers) << c.name;
      std::string v = c.value;
      EXPECT_EQ(std::string(sig), v.substr(v.find("Signature=") + 10)) << c.name;
    }
  }
}

TEST(CanonicalQuery, Table) {
  std::string q65, q65_sorted;
  std::vector<std::string> all;
  for (int i = 0; i < 65; i++) {
    char piece[16];
    snprintf(piece, sizeof piece, "p%02d=%d", 64 - i, i);  // descending names: sorting reverses them
    q65 += (i ? "&" : "") + std::string(piece);
    all.insert(all.begin(), piece);
  }
  for (size_t i = 0; i < all.size(); i++) q65_sorted += (i ? "&" : "") + all[i];
  // Pieces of one character each: the most a request line can carry, every one with "=" added.
  std::string singles, singles_canonical;
  for (int i = 0; i < 2290; i++) {
    singles += (i ? "&" : "") + std::string(1, "abc"[i % 3]);
  }
  for (char c : {'a', 'b', 'c'})
    for (int i = 0; i < (c == 'a' ? 764 : 763); i++)
      singles_canonical += (singles_canonical.empty() ? "" : "&") + std::string(1, c) + "=";
  // ok = false: the query is refused and the output left empty.
  struct { const char *name; std::string query; bool ok; std::string canonical; } cases[] = {
      {"sorted, empty piece dropped, = added", "b=2&a=1&&c", true, "a=1&b=2&c="},
      {"empty", "", true, ""},
      {"only separators", "&&&", true, ""},
      {"value-less", "lifecycle", true, "lifecycle="},
      {"kept encoded", "prefix=a%2Fb&delimiter=%2F", true, "delimiter=%2F&prefix=a%2Fb"},
      {"raw / encoded as the client signs it", "delimiter=/&prefix=dir/", true, "delimiter=%2F&prefix=dir%2F"},
      {"raw reserved characters", "k=:,@!*'();$", true, "k=%3A%2C%40%21%2A%27%28%29%3B%24"},
      {"tilde raw or escaped, escapes in lower case", "a=%7E&b=~&c=%2f%3a", true, "a=~&b=~&c=%2F%3A"},
      {"plus is a plain byte", "a=b+c&delimiter=", true, "a=b%2Bc&delimiter="},
      {"space escaped as %20", "prefix=a%20b", true, "prefix=a%20b"},
      {"unreserved escapes decoded", "%61=%41%2D%5F%2E", true, "a=A-_."},
      {"a broken escape is a plain %", "a=%zz&b=%4&c=%", true, "a=%25zz&b=%254&c=%25"},
      {"names decoded too", "x%2Dy=1&x-z=2", true, "x-y=1&x-z=2"},
      {"sorted by name before value", "a-b=1&a=2", true, "a=2&a-b=1"},
      {"same name sorted by value", "k=b&k=a&k=", true, "k=&k=a&k=b"},
      {"encoded order, not decoded order", "k=%7B&k=z", true, "k=%7B&k=z"},
      {"a second = stays in the value", "k=a=b", true, "k=a%3Db"},
      {"every byte escaped still fits", "k=" + std::string(4597, '/'), true, "k=" + [] {
         std::string e;
         for (int i = 0; i < 4597; i++) e += "%2F";
         return e;
       }()},
      {"whole pieces compared, = added after sorting", "a=2&a=10&a", true, "a=&a=10&a=2"},
      {"every one of 65 pieces", q65, true, q65_sorted},
      {"3000 characters, none cut", "k=" + std::string(2998, 'v'), true, "k=" + std::string(2998, 'v')},
      {"2290 one-letter pieces", singles, true, singles_canonical},
      {"longer than any request target", "k=" + std::string(4598, 'v'), false, ""},
  };
  for (auto &c : cases) {
    static char out[SIGV4_CANON_QUERY_MAX + 1];
    long rc = sigv4_canonical_query(c.query.c_str(), out, sizeof out);
    EXPECT_EQ(rc, c.ok ? (long)c.canonical.size() : -1L) << c.name;
    EXPECT_EQ(std::string(out), c.canonical) << c.name;
  }
  char small[7];
  EXPECT_EQ(sigv4_canonical_query("a=1&b=2", small, sizeof small), -1) << "result larger than the buffer";
  EXPECT_STREQ(small, "");
}

TEST(VerifySigv4, PublishedExamples) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  const std::string *examples[] = {&EX_GET_RANGE, &EX_PUT, &EX_LIFECYCLE, &EX_LIST, &EX_STREAMING};
  for (const std::string *ex : examples) {
    std::string first_line = ex->substr(0, ex->find('\r'));
    EXPECT_EQ(verify_raw(*ex), 1) << first_line;
    for (auto &change : one_byte_changes(*ex))
      EXPECT_EQ(verify_raw(change.second), 0) << first_line << ": " << change.first << " changed";
  }
}

TEST(VerifySigv4, SigningKeyOfPublishedExample) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  unsigned char key[32];
  sigv4_signing_key("20130524", "us-east-1", key);
  char hex[65];
  hex_encode(key, 32, hex);
  EXPECT_STREQ(hex, "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378");
}

// Variations of the GET example, each with the result it must give. The two extra signatures were
// made with an independent signer (a scope for us-west-2, and SignedHeaders ending in ";").
TEST(VerifySigv4, Outcomes) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  const std::string &ex = EX_GET_RANGE;
  const std::string sig = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
  std::string upper = sig;
  for (char &c : upper)
    if (c >= 'a' && c <= 'f') c = (char)(c - 'a' + 'A');
  struct { const char *name; std::string raw; int rc; } cases[] = {
      {"lower-case scheme", replace_once(ex, "AWS4-HMAC-SHA256 ", "aws4-hmac-sha256 "), 1},
      {"upper-case hex signature", replace_once(ex, sig, upper), 0},
      {"region us-west-2, correctly signed for it",
       replace_once(replace_once(ex, "us-east-1", "us-west-2"), sig,
                    "ed968db21dca61c1830aa783aa9f8eb607bdbf6047c137d2a3b4a80ba82656cf"), 1},
      {"region us-west-2, signature made for us-east-1", replace_once(ex, "us-east-1", "us-west-2"), 0},
      {"trailing ; in SignedHeaders",
       replace_once(replace_once(ex, "x-amz-date,Signature", "x-amz-date;,Signature"), sig,
                    "fcba456d5881cbe5d28dfe807b8e5d480ca93fd5ecb63de078dc61c630630653"), 1},
      {"signed header missing from the request", replace_once(ex, "Range: bytes=0-9\r\n", ""), 0},
      {"signed header in other case", replace_once(ex, "Range: bytes", "RANGE: bytes"), 1},
      {"signed names in other case", replace_once(ex, "SignedHeaders=host;range", "SignedHeaders=HOST;range"), 0},
      {";; in SignedHeaders", replace_once(ex, "host;range", "host;;range"), -1},
      {"leading ; in SignedHeaders", replace_once(ex, "=host;range", "=;host;range"), -1},
      {"signed header name of 128", replace_once(ex, "host;range", "host;" + std::string(128, 'r')), -1},
      {"signature of 7", replace_once(ex, sig, sig.substr(0, 7)), -1},
      {"signature of 129", replace_once(ex, sig, sig + std::string(65, '0')), -1},
      {"signature of 128, wrong", replace_once(ex, sig, sig + sig), 0},
      {"signature cut to 63", replace_once(ex, sig, sig.substr(0, 63)), 0},
      {"query of 3000, signed for none", replace_once(ex, "/test.txt ", "/test.txt?k=" + std::string(2998, 'v') + " "), 0},
      {"query longer than a target", replace_once(ex, "/test.txt ", "/test.txt?k=" + std::string(4598, 'v') + " "), -1},
      {"no Authorization", replace_once(ex, "Authorization: ", "X-Authorization: "), -1},
  };
  for (auto &c : cases) EXPECT_EQ(verify_raw(c.raw), c.rc) << c.name;
}

// Long values and long queries are signed whole: a change anywhere in them is a mismatch.
TEST(VerifySigv4, WholeValuesAndQueriesSigned) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  std::string note(3000, 'n'), q65;
  for (int i = 0; i < 65; i++) q65 += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
  auto make = [&](const std::string &target, const std::string &host, int notes) {
    qt::SignedRequest r;
    r.method = "PUT";
    r.target = target;
    r.access = EX_ACCESS;
    r.secret = EX_SECRET;
    r.sign_time = "20130524T000000Z";
    r.headers = {{"Host", host}, {"x-amz-date", r.sign_time}, {"x-amz-content-sha256", EMPTY_SHA}};
    for (int i = 0; i < notes; i++) r.headers.push_back({"x-amz-meta-n" + std::to_string(i), note});
    return qt::sign_request(r);
  };
  auto change_at = [](std::string raw, const std::string &marker, size_t offset) {
    size_t at = raw.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    raw[at + marker.size() + offset] = 'X';
    return raw;
  };
  const std::string long_host(700, 'h');
  const std::string long_query = "/b/k?x-pad=" + std::string(2990, 'q') + "&partNumber=1";
  struct { const char *name; std::string raw; int rc; } cases[] = {
      {"value of 3000 signed", make("/b/k", "h", 1), 1},
      {"value of 3000 changed at 2000", change_at(make("/b/k", "h", 1), "x-amz-meta-n0: ", 2000), 0},
      {"nine values of 3000 signed", make("/b/k", "h", 9), 1},
      {"host of 700 changed at 600", change_at(make("/b/k", long_host, 0), "Host: ", 600), 0},
      {"query of 3000 signed", make(long_query, "h", 0), 1},
      {"query of 3000 changed after 2047", change_at(make(long_query, "h", 0), "&partNumber=", 0), 0},
      {"65 parameters signed", make("/b/k?" + q65, "h", 0), 1},
      {"65th parameter changed", change_at(make("/b/k?" + q65, "h", 0), "&p64=", 0), 0},
  };
  for (auto &c : cases) EXPECT_EQ(verify_raw(c.raw), c.rc) << c.name;
}

TEST(VerifySigv4, Keys) {
  {
    KeyScope keys("AKIAOTHERKEY", EX_SECRET);
    EXPECT_EQ(verify_raw(EX_GET_RANGE), 0) << "wrong access key";
  }
  {
    KeyScope keys("", EX_SECRET);  // the access key is compared only when set
    EXPECT_EQ(verify_raw(EX_GET_RANGE), 1);
  }
  {
    KeyScope keys(EX_ACCESS, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEZ");
    EXPECT_EQ(verify_raw(EX_GET_RANGE), 0) << "wrong secret key";
  }
  {
    KeyScope keys(EX_ACCESS, "");
    EXPECT_EQ(verify_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 1) << "no secret, no check";
  }
}

// Every header-signed request that real clients sent verifies byte for byte.
TEST(VerifySigv4, CapturedClientRequests) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(QUILLMAR_DATA_DIR) / "requests";
  ASSERT_TRUE(fs::is_directory(dir)) << "no captures at " << dir;
  KeyScope keys("AKIDWIRECAPTURE00001", "wireCaptureSecretKey/0123456789abcdefghij");
  int signed_count = 0, verified = 0, skipped = 0;
  for (auto &entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".req") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RawRequest r;
    if (!parse_raw(raw, &r) || lower(r.authorization).rfind("aws4-hmac-sha256 ", 0) != 0) {
      skipped++;  // presigned, SigV2 or unsigned
      continue;
    }
    signed_count++;
    // Real clients sign every x-amz-* header they send, and scope to their signing day.
    char key[128], date[64], region[SIGV4_REGION_MAX + 1], sh[512], sig[129];
    if (parse_sigv4_authz(r.authorization.c_str(), key, date, region, sh, sig) == 0) {
      EXPECT_EQ(sigv4_unsigned_amz_header(sh, r.head.c_str(), r.head.size()), 0) << entry.path().string();
      EXPECT_EQ(std::string(date), r.amz_date.substr(0, 8)) << entry.path().string();
    }
    int rc = verify(r);
    if (rc == 1)
      verified++;
    else
      ADD_FAILURE() << entry.path().string() << " gave " << rc;
  }
  printf("header-signed captures verified: %d of %d (%d others skipped)\n", verified, signed_count, skipped);
  EXPECT_GT(signed_count, 600);
  EXPECT_EQ(verified, signed_count);
}

namespace {

// check_auth's verdict on q, filled into a request as the head reader fills it.
auth_verdict verdict_of(const RawRequest &q) {
  std::unique_ptr<S3Request> r(new S3Request());
  copy_text(r->method, sizeof r->method, q.method.c_str());
  copy_text(r->path, sizeof r->path, q.path.c_str());
  copy_text(r->query, sizeof r->query, q.query.c_str());
  copy_text(r->authorization, sizeof r->authorization, q.authorization.c_str());
  copy_text(r->host, sizeof r->host, q.host.c_str());
  copy_text(r->amz_date, sizeof r->amz_date, q.amz_date.c_str());
  copy_text(r->content_sha256, sizeof r->content_sha256, q.content_sha256.c_str());
  r->head = const_cast<char *>(q.head.c_str());
  r->head_len = r->received = q.head.size();
  return check_auth(r.get());
}

int run_check(const RawRequest &q) { return verdict_of(q).status == 0 ? 1 : 0; }

std::string last_error_text() { return std::string(s3_last_error()); }

}  // namespace

// check_auth's refusals leave their last-error texts.
TEST(CheckAuth, RefusalsAndSkew) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  RawRequest r;
  ASSERT_TRUE(parse_raw(EX_GET_RANGE, &r));
  const int64_t signed_at = 1369353600;  // 2013-05-24T00:00:00Z
  auto run = run_check;
  auto last_error = last_error_text;
  // Puts the server clock `ahead` seconds past the signing time; retried when a second ticks over.
  auto at_offset = [&](int64_t ahead, int *rc, std::string *err) {
    for (int attempt = 0; attempt < 3; attempt++) {
      set_error("%s", "");
      int64_t before = plat_time_now();
      server_set_clock_offset(signed_at + ahead - before);
      *rc = run(r);
      *err = last_error();
      if (plat_time_now() == before) break;
    }
    server_set_clock_offset(0);
  };
  int rc;
  std::string err;
  at_offset(0, &rc, &err);
  EXPECT_EQ(rc, 1);
  at_offset(900, &rc, &err);
  EXPECT_EQ(rc, 1) << err;
  at_offset(-900, &rc, &err);
  EXPECT_EQ(rc, 1) << err;
  at_offset(901, &rc, &err);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "RequestTimeTooSkewed (901s)");
  at_offset(-901, &rc, &err);
  EXPECT_EQ(err, "RequestTimeTooSkewed (901s)");

  server_set_clock_offset(signed_at - plat_time_now());
  RawRequest no_authz = r;
  no_authz.authorization = "";
  EXPECT_EQ(run(no_authz), 0);
  EXPECT_EQ(last_error(), "Access Denied: missing Authorization header");
  RawRequest bad_sig = r;
  bad_sig.authorization[bad_sig.authorization.size() - 1] = 'f';
  EXPECT_EQ(run(bad_sig), 0);
  EXPECT_EQ(last_error(), "SigV4 verification failed (signature mismatch)");
  RawRequest malformed = r;
  malformed.authorization = "AWS4-HMAC-SHA256 Credential=x";
  EXPECT_EQ(run(malformed), 0);
  EXPECT_EQ(last_error(), "SigV4 verification failed (bad authorization)");
  server_set_clock_offset(0);
}

// The refusals that keep a captured signature from being reused: no readable signing time, a
// scope for another day, an x-amz-* header outside the signature. Dates may come from Date alone.
TEST(CheckAuth, DatesScopesAndUnsignedHeaders) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  const int64_t signed_at = 1369353600;  // 2013-05-24T00:00:00Z
  auto make = [](const std::string &amz_date, const std::string &date, const std::string &scope,
                 std::vector<std::pair<std::string, std::string>> extra) {
    qt::SignedRequest r;
    r.access = EX_ACCESS;
    r.secret = EX_SECRET;
    r.sign_time = amz_date.empty() ? "20130524T000000Z" : amz_date;
    r.scope_date = scope;
    r.headers = {{"Host", "examplebucket"}, {"x-amz-content-sha256", EMPTY_SHA}};
    if (!amz_date.empty()) r.headers.push_back({"X-Amz-Date", amz_date});
    if (!date.empty()) r.headers.push_back({"Date", date});
    for (auto &h : extra) r.headers.push_back(h);
    return qt::sign_request(r);
  };
  const std::string ok_date = "20130524T000000Z", http_date = "Fri, 24 May 2013 00:00:00 GMT";
  const std::string date_err = "Access Denied: no valid x-amz-date or Date header";
  const std::string unsigned_err = "Access Denied: unsigned x-amz-* header";
  const std::string signed_copy = make(ok_date, "", "", {{"x-amz-copy-source", "/b/k"}});
  const std::string plain = make(ok_date, "", "", {});
  auto with_line = [&](const std::string &line) { return replace_once(plain, "\r\n\r\n", "\r\n" + line + "\r\n\r\n"); };
  // err "" = accepted.
  struct { const char *name; std::string raw; std::string err; } cases[] = {
      {"x-amz-date and Date, both signed", EX_PUT, ""},
      {"Date alone, signed", make("", http_date, "", {}), ""},
      {"Date alone in -0000 form", make("", "Fri, 24 May 2013 00:00:00 -0000", "", {}), ""},
      {"Date alone, an hour off", make("", "Fri, 24 May 2013 01:00:00 GMT", "", {}),
       "RequestTimeTooSkewed (3600s)"},
      {"Date alone, unreadable", make("", "yesterday", "", {}), date_err},
      {"no date at all", make("", "", "", {}), date_err},
      {"x-amz-date without Z", make("20130524T000000", "", "", {}), date_err},
      {"x-amz-date with dashes", make("2013-05-24T00:00:00Z", "", "", {}), date_err},
      {"x-amz-date of 30 February", make("20130230T000000Z", "", "", {}), date_err},
      {"unreadable x-amz-date beside a good Date", make("garbage", http_date, "", {}), date_err},
      {"scope a day early", make(ok_date, "", "20130523", {}),
       "SigV4 verification failed (credential date 20130523 is not the day of 20130524T000000Z)"},
      {"scope date of another form", make(ok_date, "", "2013-05-24", {}),
       "SigV4 verification failed (credential date 2013-05-24 is not the day of 20130524T000000Z)"},
      {"signed x-amz-copy-source", signed_copy, ""},
      {"unsigned x-amz-copy-source added", with_line("x-amz-copy-source: /b/other"), unsigned_err},
      {"unsigned upper-case X-AMZ-META-A added", with_line("X-AMZ-META-A: 1"), unsigned_err},
      {"unsigned x-amz-* with a blank before its colon", with_line("x-amz-copy-source : /b/k"), unsigned_err},
      {"unsigned ordinary header added", with_line("Content-Type: text/plain"), ""},
      {"second copy of a signed x-amz-* header", replace_once(signed_copy, "\r\n\r\n",
                                                               "\r\nX-Amz-Copy-Source: /b/x\r\n\r\n"), ""},
  };
  for (auto &c : cases) {
    RawRequest q;
    ASSERT_TRUE(parse_raw(c.raw, &q)) << c.name;
    int rc = 0;
    std::string err;
    for (int attempt = 0; attempt < 3; attempt++) {  // retried when a second ticks over
      set_error("%s", "");
      int64_t before = plat_time_now();
      server_set_clock_offset(signed_at - before);
      rc = run_check(q);
      err = last_error_text();
      if (plat_time_now() == before) break;
    }
    server_set_clock_offset(0);
    EXPECT_EQ(rc, c.err.empty() ? 1 : 0) << c.name << ": " << err;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// A refusal is a verdict the dispatcher answers: the status, code and message the client gets.
TEST(CheckAuth, RefusalVerdicts) {
  KeyScope keys(EX_ACCESS, EX_SECRET);
  RawRequest ok;
  ASSERT_TRUE(parse_raw(EX_GET_RANGE, &ok));
  const int64_t signed_at = 1369353600;  // 2013-05-24T00:00:00Z
  RawRequest no_authz = ok, bad_sig = ok, both = ok, presign_part = ok, early_scope = ok;
  no_authz.authorization = "";
  bad_sig.authorization[bad_sig.authorization.size() - 1] = 'f';
  both.query = "X-Amz-Algorithm=AWS4-HMAC-SHA256";
  presign_part.authorization = "";
  presign_part.query = "X-Amz-Credential=x";
  early_scope.authorization = replace_once(ok.authorization, "/20130524/", "/20130523/");
  const char *mismatch = "The request signature we calculated does not match the signature you provided";
  struct {
    const char *name;
    const RawRequest &q;
    int64_t ahead;  // the server clock past the signing time
    int status;
    const char *code, *message;
  } cases[] = {
      {"signed", ok, 0, 0, nullptr, ""},
      {"no Authorization", no_authz, 0, 403, "AccessDenied", "Access Denied"},
      {"wrong signature", bad_sig, 0, 403, "SignatureDoesNotMatch", mismatch},
      {"clock an hour on", ok, 3600, 403, "RequestTimeTooSkewed",
       "The difference between the request time and the server's time is too large"},
      {"scope a day early", early_scope, 0, 400, "AuthorizationHeaderMalformed",
       "The authorization header is malformed; Invalid credential date. Date is not the same as "
       "X-Amz-Date."},
      {"header and query both", both, 0, 400, "InvalidArgument",
       "Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter, Signature query "
       "string parameter or the Authorization header should be specified"},
      {"presigned, parameters missing", presign_part, 0, 403, "AuthorizationQueryParametersError",
       "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
       "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters."},
  };
  for (auto &c : cases) {
    server_set_clock_offset(signed_at + c.ahead - plat_time_now());
    auth_verdict v = verdict_of(c.q);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_STREQ(v.code, c.code) << c.name;
    EXPECT_STREQ(v.message, c.message) << c.name;
  }
  server_set_clock_offset(0);
}

TEST(CheckAuth, AuthenticationOff) {
  RawRequest no_authz, bad_sig;
  ASSERT_TRUE(parse_raw(EX_GET_RANGE, &bad_sig));
  no_authz = bad_sig;
  no_authz.authorization = "";
  bad_sig.authorization[bad_sig.authorization.size() - 1] = 'f';
  // With either key empty nothing is checked, not even the clock.
  KeyScope access_only(EX_ACCESS, "");
  EXPECT_EQ(run_check(bad_sig), 1);
  set_keys("", EX_SECRET);
  EXPECT_EQ(run_check(no_authz), 1);
}
