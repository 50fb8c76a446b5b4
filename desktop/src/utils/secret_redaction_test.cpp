#include "desktop/src/utils/secret_redaction.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::utils {
namespace {

TEST(SecretRedaction, SecretKeyNames) {
  for (const char* key : {"CONNECTION_TOKEN", "connection_token", "GITHUB_API_KEY", "DB_PASSWORD", "SSH_PASSPHRASE",
                          "AWS_SECRET_ACCESS_KEY", "GCP_CREDENTIALS", "MY_PRIVATE_KEY"})
    EXPECT_TRUE(is_secret_env_key(key)) << key;
  for (const char* key : {"CONNECTION_ID", "GATEWAY_URL", "MACHINE_ID", "ORCHESTRATOR_IMAGE", "SSH_KEY_PATH", ""})
    EXPECT_FALSE(is_secret_env_key(key)) << key;
}

TEST(SecretRedaction, HidesValuesAndAssignments) {
  const SecretRedactor redactor(EnvMap{{"CONNECTION_TOKEN", "tok-123456"},
                                       {"GATEWAY_URL", "https://gw.example"},
                                       {"OTHER_SECRET", "tok-123456-long"},
                                       {"SHORT_TOKEN", "ab"}});
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain line", "plain line"},
      {"connecting with tok-123456 now", "connecting with <redacted> now"},
      // The longer value is hidden whole before the shorter one it contains.
      {"x=tok-123456-long", "x=<redacted>"},
      {"tok-123456tok-123456", "<redacted><redacted>"},
      {"/bin/run CONNECTION_TOKEN=old-token --flag", "/bin/run CONNECTION_TOKEN=<redacted> --flag"},
      {"[\"API_KEY=zzz\",\"PATH=/bin\"]", "[\"API_KEY=<redacted>\",\"PATH=/bin\"]"},
      {"password: hunter22 ok", "password: <redacted> ok"},
      {"GATEWAY_URL=https://gw.example", "GATEWAY_URL=https://gw.example"},
      {"MYTOKENS=1", "MYTOKENS=<redacted>"},
      {"ab and SHORT", "ab and SHORT"},
      {"TOKEN=", "TOKEN="},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.text), c.expected) << c.text;
}

// Quoted values (as the environment file and JSON write them) and credential headers; the value is hidden
// whole, spaces and escaped quotes included, and the quotes and the header's scheme stay.
TEST(SecretRedaction, HidesQuotedValuesAndCredentialHeaders) {
  const SecretRedactor redactor;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // KEY="…" as the environment file holds it
      {R"(CONNECTION_TOKEN="abc123")", R"(CONNECTION_TOKEN="<redacted>")"},
      {R"(CONNECTION_TOKEN="with spaces in it" next)", R"(CONNECTION_TOKEN="<redacted>" next)"},
      {R"(CONNECTION_TOKEN="a\"b\\" GATEWAY_URL="x")", R"(CONNECTION_TOKEN="<redacted>" GATEWAY_URL="x")"},
      {R"(DB_PASSWORD='single quoted')", R"(DB_PASSWORD='<redacted>')"},
      {R"(CONNECTION_TOKEN="never closed)", R"(CONNECTION_TOKEN="<redacted>)"},
      {R"(CONNECTION_TOKEN="")", R"(CONNECTION_TOKEN="")"},
      // JSON "KEY": "…"
      {R"({"connection_token": "abc 123", "machine_id": "m-1"})", R"({"connection_token": "<redacted>", "machine_id": "m-1"})"},
      {R"({"API_KEY":"a\"b"})", R"({"API_KEY":"<redacted>"})"},
      {R"({"api_key": 12345})", R"({"api_key": <redacted>})"},
      // KEY=value inside a quoted list entry runs to the entry's end
      {R"(["CONNECTION_TOKEN=two words","PATH=/bin"])", R"(["CONNECTION_TOKEN=<redacted>","PATH=/bin"])"},
      // credential headers
      {"Authorization: Bearer eyJhbGciOi.x-y_z= rest", "Authorization: Bearer <redacted> rest"},
      {"authorization: basic dXNlcjpwYXNz", "authorization: basic <redacted>"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", "Proxy-Authorization: Basic <redacted>\r\n"},
      {R"({"Authorization": "Bearer abc.def"})", R"({"Authorization": "Bearer <redacted>"})"},
      {"curl -H 'Authorization: Bearer abc.def' url", "curl -H 'Authorization: Bearer <redacted>' url"},
      // untouched
      {R"(GATEWAY_URL="https://gw.example" MACHINE_ID="m 1")", R"(GATEWAY_URL="https://gw.example" MACHINE_ID="m 1")"},
      {R"({"machine_id": "tok", "note": "TOKEN is missing"})", R"({"machine_id": "tok", "note": "TOKEN is missing"})"},
      {"Authorization: denied for this user", "Authorization: denied for this user"},
      {"Authorization required", "Authorization required"},
      {"the Bearer scheme", "the Bearer scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.text), c.expected) << c.text;
}

// Further forms secrets take in headers, configuration texts, command lines and addresses.
TEST(SecretRedaction, HidesHeaderConfigFlagAndAddressForms) {
  const SecretRedactor redactor;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // spaces around the assignment
      {"token = s3cr3t-value next", "token = <redacted> next"},
      {"db_password\t: 'two words'", "db_password\t: '<redacted>'"},
      // keys without an underscore or with hyphens, quoted and bare
      {R"({"apiKey": "k-123456", "user": "ana"})", R"({"apiKey": "<redacted>", "user": "ana"})"},
      {"X-Api-Key: k-123456\r\nHost: x", "X-Api-Key: <redacted>\r\nHost: x"},
      {"x-auth-token: abc.def", "x-auth-token: <redacted>"},
      // cookies: the whole value, to the line's end
      {"Cookie: session=abc123; csrftoken=zz9\r\nAccept: */*", "Cookie: <redacted>\r\nAccept: */*"},
      {"set-cookie: sid=abc; Path=/; HttpOnly", "set-cookie: <redacted>"},
      {R"({"Cookie": "sid=abc; theme=dark", "Host": "h"})", R"({"Cookie": "<redacted>", "Host": "h"})"},
      // the token scheme of a credential header
      {"Authorization: Token 9944b09199c62bcf9418ad846dd0e4bb", "Authorization: Token <redacted>"},
      // a command line's flag with the value after a space
      {"mysql --user root --password hunter22 -h db", "mysql --user root --password <redacted> -h db"},
      {"run --api-key=k-123456 --verbose", "run --api-key=<redacted> --verbose"},
      {"tool -token abc.def", "tool -token <redacted>"},
      // a password in an address
      {"postgres://admin:hunter22@db.local:5432/app", "postgres://admin:<redacted>@db.local:5432/app"},
      {"connect to admin:p@ss:w0rd@db.local now", "connect to admin:<redacted>@db.local now"},
      // untouched
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"http://example.com:8080/path?a=b@c", "http://example.com:8080/path?a=b@c"},
      {"https://ana@example.com/", "https://ana@example.com/"},
      {"C:\\Users\\ana\\GoogleDrive-ana@x.org\\a.txt", "C:\\Users\\ana\\GoogleDrive-ana@x.org\\a.txt"},
      {"--password --next", "--password --next"},
      {"the cookie jar is empty", "the cookie jar is empty"},
      {"Authorization: denied", "Authorization: denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.text), c.expected) << c.text;
}

// Password words, a bare "key", the response of Digest authentication, a bearer credential without its header
// and a password before an IPv6 host.
TEST(SecretRedaction, HidesPasswordWordsDigestResponsesBareBearersAndIpv6Addresses) {
  const SecretRedactor redactor;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"postgres://user:pw@[::1]:5432/db", "postgres://user:<redacted>@[::1]:5432/db"},
      {"dsn=postgres://admin:s3cr3t@[fe80::1%25eth0]/app ok", "dsn=postgres://admin:<redacted>@[fe80::1%25eth0]/app ok"},
      {"passwd=hunter22 user=ana", "passwd=<redacted> user=ana"},
      {"pwd: hunter22", "pwd: <redacted>"},
      {"DB_PWD=hunter22", "DB_PWD=<redacted>"},
      {R"({"key": "k-123456", "user": "ana"})", R"({"key": "<redacted>", "user": "ana"})"},
      {R"(Authorization: Digest username="ana", realm="r", nonce="n1", uri="/", response="6629fae49393a05397450978507c4ef1")",
       R"(Authorization: Digest username="ana", realm="r", nonce="n1", uri="/", response="<redacted>")"},
      {"digest auth: response=6629fae4, cnonce=0a4f", "digest auth: response=<redacted>, cnonce=0a4f"},
      {"Bearer eyJhbGciOi.x-y_z", "Bearer <redacted>"},
      {"sent Bearer abc123 to the gateway", "sent Bearer <redacted> to the gateway"},
      // untouched
      {"KEYBOARD=us monkey: 1", "KEYBOARD=us monkey: 1"},
      {"response=ok", "response=ok"},
      {"the Bearer token expired", "the Bearer token expired"},
      {"http://[::1]:8080/path", "http://[::1]:8080/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.text), c.expected) << c.text;
}

// A byte that is not UTF-8 anywhere in the file takes none of the secrets the file holds out of the redaction.
TEST(SecretRedaction, AFileWithABadByteStillHidesTheSecretsItHolds) {
  app_folders::testing::TempDir dir;
  app_folders::testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  ASSERT_TRUE(write_env_file(env_file_path(), {{"CONNECTION_TOKEN", "s3cr3t-value"}, {"NOTE", "ok"}}).ok());
  {
    std::ofstream append(env_file_path(), std::ios::app | std::ios::binary);
    append << "COMMENT=caf\xff\n";
  }
  EXPECT_EQ(redact_secrets("token s3cr3t-value leaked"), "token <redacted> leaked");
}

TEST(SecretRedaction, ReadsTheRuntimeEnvironmentFile) {
  app_folders::testing::TempDir dir;
  app_folders::testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  ASSERT_TRUE(write_env_file(env_file_path(), {{"CONNECTION_TOKEN", "s3cr3t-value"}}).ok());
  EXPECT_EQ(redact_secrets("token s3cr3t-value leaked"), "token <redacted> leaked");

  app_folders::testing::ScopedEnv none("LOCALAPPDATA", (dir.path() / "missing").string());
  EXPECT_EQ(redact_secrets("token s3cr3t-value CONNECTION_TOKEN=x"), "token s3cr3t-value CONNECTION_TOKEN=<redacted>");
}

}  // namespace
}  // namespace varnex::desktop::utils
