// providers.aws.sign_req against AWS's published Signature Version 4
// example (a ranged S3 GET) and the shape of the signed request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/rego/rego_test_util.h"

namespace orvik::rego {
namespace {

constexpr const char* kConfig =
    R"({"aws_access_key": "AKIAIOSFODNN7EXAMPLE", "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        "aws_service": "s3", "aws_region": "us-east-1"})";
constexpr const char* kRequest =
    R"({"method": "get", "url": "https://examplebucket.s3.amazonaws.com/test.txt", "headers": {"Range": "bytes=0-9"}})";
constexpr int64_t kMay24_2013 = int64_t{1369353600} * 1000000000;

struct Row {
  std::string query;
  std::string want;  // JSON of x
  const char* error = nullptr;
};

TEST(AwsSignRequest, SignsAsDocumented) {
  std::string call = std::string("providers.aws.sign_req(") + kRequest + ", " + kConfig + ", " +
                     std::to_string(kMay24_2013) + ")";
  std::vector<Row> rows = {
      {"x := " + call + ".headers.Authorization",
       R"("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,)"
       R"(SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,)"
       R"(Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")"},
      {"h := " + call + ".headers; x := [h[\"x-amz-date\"], h.host, h.Range, h[\"x-amz-content-sha256\"]]",
       R"(["20130524T000000Z","examplebucket.s3.amazonaws.com","bytes=0-9",)"
       R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"])"},
      {"r := " + call + "; x := [r.method, r.url]", R"(["get","https://examplebucket.s3.amazonaws.com/test.txt"])"},
      {"x := providers.aws.sign_req({\"method\": \"GET\"}, " + std::string(kConfig) + ", 0)", "",
       "request: url must be a string"},
      {"x := providers.aws.sign_req({\"method\": \"GET\", \"url\": \"https://h/\"}, {\"aws_access_key\": \"a\"}, 0)", "",
       "missing required key aws_secret_access_key"},
      {"x := providers.aws.sign_req({\"method\": \"GET\", \"url\": \"https://h/\"}, " + std::string(kConfig) + ", 1.5)",
       "", "operand 3 must be integer number but got floating-point number"},
      {"x := providers.aws.sign_req(\"req\", {}, 0)", "", "operand 1 must be object but got string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    auto o = testing::Run({}, "", r.query, true);
    if (r.error) {
      ASSERT_FALSE(o.ok) << o.values;
      EXPECT_THAT(o.error, ::testing::HasSubstr(r.error));
      continue;
    }
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.values, "[" + r.want + "]");
  }
  auto token = testing::Run({}, "",
                            "h := providers.aws.sign_req({\"method\": \"GET\", \"url\": \"https://h.example/p?b=2&a=1\"}, "
                            "object.union(" + std::string(kConfig) +
                                ", {\"aws_session_token\": \"tok\", \"disable_payload_signing\": true}), 0).headers; "
                                "x := [h[\"x-amz-security-token\"], h[\"x-amz-content-sha256\"], "
                                "contains(h.Authorization, \"SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                "x-amz-security-token,\")]",
                            true);
  ASSERT_TRUE(token.ok) << token.error;
  EXPECT_EQ(token.values, R"([["tok","UNSIGNED-PAYLOAD",true]])");
}

}  // namespace
}  // namespace orvik::rego
