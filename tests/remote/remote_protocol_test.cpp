#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.h"
#include "remote/remote_protocol.h"

namespace qh {
namespace {

using Kind = RemoteOperation::Kind;

constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kSession = "0b5f8d2e-1111-4a2b-9c3d-123456789abc";

RemoteRequest request_of(RemoteOperation op, std::string workspace = "/srv/shop", std::string id = kId) {
  return RemoteRequest{std::move(id), std::move(workspace), std::move(op)};
}

RemoteOperation op_of(Kind kind) {
  RemoteOperation op;
  op.kind = kind;
  op.session_id = kSession;
  op.cols = 80;
  op.rows = 24;
  return op;
}

std::string protocol_error_of(const Status& s) { return s.ok() ? "<ok>" : s.error().to_string(); }

TEST(RemoteProtocol, CanonicalTextAndDigestArePinned) {
  const RemoteRequest list = request_of(RemoteOperation{});
  EXPECT_EQ(remote_request_to_json(list).value(),
            R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","workspace":"/srv/shop","operation":{"kind":"list"}})");
  EXPECT_EQ(remote_request_digest(list).value(), "a6acb38cea06ec84ed2fdf26896d92533ea311dba69bc07dc4afd2f154feb226");

  // Quote and backslash escaped, the five short forms, other C0 controls as
  // \u00xx, DEL, "/" and non-ASCII as they are.
  RemoteOperation create;
  create.kind = Kind::Create;
  create.target = TerminalTarget::of(AgentKind::Claude);
  create.cols = 120;
  create.rows = 40;
  const RemoteRequest escaped = request_of(create, "/srv/a\"b\\c\t\x01\x7f/\xc3\xa9");
  const std::string expected = std::string(R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","workspace":"/srv/a\"b\\c\t\u0001)") +
                               "\x7f" + "/\xc3\xa9" +
                               R"(","operation":{"kind":"create","target":{"kind":"agent","agent":"claude"},"cols":120,"rows":40}})";
  EXPECT_EQ(remote_request_to_json(escaped).value(), expected);
  EXPECT_EQ(remote_request_digest(escaped).value(), "cd634590810ebb2505cac00b1db3fb212f0014947b13c586ecd5967f03587d6f");
}

TEST(RemoteProtocol, FieldOrderOfEveryKind) {
  struct Case {
    Kind kind;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {Kind::Read, R"({"kind":"read","sessionId":"S","fromSeq":18446744073709551615})"},
      {Kind::Send, R"({"kind":"send","sessionId":"S","data":"aGk="})"},
      {Kind::Resize, R"({"kind":"resize","sessionId":"S","cols":80,"rows":24})"},
      {Kind::Stop, R"({"kind":"stop","sessionId":"S"})"},
      {Kind::Resume, R"({"kind":"resume","sessionId":"S","cols":80,"rows":24})"},
      {Kind::RequestStatus, R"({"kind":"requestStatus","requestId":"R"})"},
      {Kind::Create, R"({"kind":"create","target":{"kind":"shell"},"cols":80,"rows":24})"},
  };
  for (const Case& c : cases) {
    RemoteOperation op = op_of(c.kind);
    op.session_id = "S";
    op.from_seq = UINT64_MAX;
    op.data = "aGk=";
    op.request_id = "R";
    const std::string text = remote_request_to_json(request_of(op, "/p")).value();
    EXPECT_EQ(text, R"({"id":")" + std::string(kId) + R"(","workspace":"/p","operation":)" + c.operation + "}");
    // Reads back to the same request.
    auto back = remote_request_from_json(text + "\n");
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(remote_request_to_json(*back).value(), text);
  }
}

TEST(RemoteProtocol, DigestIgnoresWhiteSpaceAndKeyOrderOfTheLine) {
  const std::string a = R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","workspace":"/srv/shop","operation":{"kind":"stop","sessionId":"x"}})";
  const std::string b =
      " { \"operation\" : { \"sessionId\":\"x\", \"kind\" : \"stop\" },\n \"workspace\":\"/srv/shop\", "
      "\"id\":\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\" } \n";
  EXPECT_EQ(remote_request_digest(remote_request_from_json(a).value()).value(),
            remote_request_digest(remote_request_from_json(b).value()).value());
  // The id stays as received: braces make another request.
  const std::string braced = R"({"id":"{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}","workspace":"/srv/shop","operation":{"kind":"stop","sessionId":"x"}})";
  auto parsed = remote_request_from_json(braced);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->id, "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}");
  EXPECT_NE(remote_request_digest(*parsed).value(), remote_request_digest(remote_request_from_json(a).value()).value());
}

TEST(RemoteProtocol, LinesThatAreNoRequestAreRefusedByTheReader) {
  const std::string ok_op = R"("operation":{"kind":"list"})";
  const std::vector<std::string> lines = {
      R"({"id":"a","workspace":"/p",)" + ok_op + R"(,"extra":1})",
      R"({"id":"a",)" + ok_op + "}",
      R"({"id":"a","id":"b","workspace":"/p",)" + ok_op + "}",
      R"({"id":"a","workspace":"/p","operation":{"kind":"list","sessionId":"s"}})",
      R"({"id":"a","workspace":"/p","operation":{"kind":"dance"}})",
      R"({"id":"a","workspace":"/p","operation":{"kind":"create","target":{"kind":"shell"},"cols":70000,"rows":1}})",
      R"({"id":"a","workspace":"/p","operation":{"kind":"create","target":{"kind":"shell","agent":"claude"},"cols":1,"rows":1}})",
      R"({"id":"a","workspace":"/p","operation":{"kind":"create","target":{"kind":"agent","agent":"nobody"},"cols":1,"rows":1}})",
      R"({"id":"a","workspace":"/p","operation":{"kind":"read","sessionId":"s","fromSeq":-1}})",
      R"({"id":"a","workspace":"/p","operation":{"kind":"read","sessionId":"s"}})",
      R"({"id":"a","workspace":"/p",)" + ok_op + "} x",
      R"({"id":"a","workspace":"/p",)" + ok_op + "}\n{}",
      R"({"id":1,"workspace":"/p",)" + ok_op + "}",
      "",
  };
  for (const std::string& line : lines) EXPECT_FALSE(remote_request_from_json(line).ok()) << line;
}

TEST(RemoteProtocol, ValidationRulesInOrder) {
  auto with = [](Kind kind, auto change) {
    RemoteRequest r = request_of(op_of(kind));
    r.operation.data = base64_encode("hi");
    r.operation.request_id = kId;
    change(r);
    return r;
  };
  const std::string big(65'536, 'x');
  struct Case {
    RemoteRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with(Kind::List, [](RemoteRequest&) {}), "<ok>"},
      {with(Kind::List, [](RemoteRequest& r) { r.id = "6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B"; }), "<ok>"},
      {with(Kind::List, [](RemoteRequest& r) { r.id = "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}"; }), "<ok>"},
      {with(Kind::List, [](RemoteRequest& r) { r.id = "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"; }), "<ok>"},
      // The identity comes before the path.
      {with(Kind::List, [](RemoteRequest& r) { r.id = "nope"; r.workspace = ""; }), "Invalid request identity"},
      {with(Kind::List, [](RemoteRequest& r) { r.workspace = ""; }), "Invalid remote project path"},
      {with(Kind::List, [](RemoteRequest& r) { r.workspace = "srv/shop"; }), "Invalid remote project path"},
      {with(Kind::List, [](RemoteRequest& r) { r.workspace = "/srv\tshop"; }), "Invalid remote project path"},
      {with(Kind::List, [](RemoteRequest& r) { r.workspace = "/srv\xc2\x85shop"; }), "Invalid remote project path"},
      {with(Kind::List, [](RemoteRequest& r) { r.workspace = "/" + std::string(4095, 'a'); }), "<ok>"},
      {with(Kind::List, [](RemoteRequest& r) { r.workspace = "/" + std::string(4096, 'a'); }),
       "Invalid remote project path"},
      // The path comes before the operation.
      {with(Kind::Create, [](RemoteRequest& r) { r.workspace = "x"; r.operation.cols = 0; }),
       "Invalid remote project path"},
      {with(Kind::Create, [](RemoteRequest& r) { r.operation.cols = 0; }), "Terminal size must be between 1 and 1000"},
      {with(Kind::Create, [](RemoteRequest& r) { r.operation.rows = 1001; }), "Terminal size must be between 1 and 1000"},
      {with(Kind::Create, [](RemoteRequest& r) { r.operation.cols = 1; r.operation.rows = 1000; }), "<ok>"},
      {with(Kind::Resize, [](RemoteRequest& r) { r.operation.cols = 1001; }), "Terminal size must be between 1 and 1000"},
      {with(Kind::Resume, [](RemoteRequest& r) { r.operation.rows = 0; }), "Terminal size must be between 1 and 1000"},
      {with(Kind::Resize, [](RemoteRequest& r) { r.operation.session_id = "s"; r.operation.cols = 0; }),
       "Invalid managed session identity"},
      {with(Kind::Read, [](RemoteRequest& r) { r.operation.session_id = "s"; }), "Invalid managed session identity"},
      {with(Kind::Stop, [](RemoteRequest& r) { r.operation.session_id = ""; }), "Invalid managed session identity"},
      {with(Kind::Send, [](RemoteRequest& r) { r.operation.session_id = "s"; r.operation.data = "!"; }),
       "Invalid managed session identity"},
      {with(Kind::Send, [&](RemoteRequest& r) { r.operation.data = base64_encode(big); }), "<ok>"},
      {with(Kind::Send, [&](RemoteRequest& r) { r.operation.data = base64_encode(big + "y"); }),
       "Remote input is limited to 64 KiB"},
      {with(Kind::RequestStatus, [](RemoteRequest& r) { r.operation.request_id = "x"; }), "Invalid request identity"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(protocol_error_of(remote_request_validate(cases[i].request)), cases[i].error) << "case " << i;
  }
  // Base64 that is not canonical fails with the decoder's own message.
  for (const char* data : {"aGk", "aGl=", "aG k=", "aGk=\n"}) {
    RemoteRequest r = with(Kind::Send, [&](RemoteRequest& q) { q.operation.data = data; });
    const std::string error = protocol_error_of(remote_request_validate(r));
    EXPECT_NE(error, "<ok>") << data;
    EXPECT_EQ(error, base64_decode(data).error().to_string()) << data;
  }
}

TEST(RemoteProtocol, ReplyFormAndUncertainRules) {
  RemoteReply ok = remote_success_reply(kId, nlohmann::json{{"accepted", true}});
  EXPECT_EQ(remote_reply_to_json(ok).value(),
            R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","result":{"accepted":true},"error":null,"uncertain":false})");
  AppError cause("Bearer sk-ant-abcdefghijklmnopqrstuvwxyz0123456789");
  cause.context("daemon said no");
  RemoteReply bad = remote_error_reply(kId, cause, true);
  EXPECT_TRUE(bad.result.is_null());
  EXPECT_TRUE(bad.uncertain);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->rfind("daemon said no: ", 0), 0u) << *bad.error;
  EXPECT_EQ(bad.error->find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *bad.error;

  // Reading back: exactly four keys; only white space may follow.
  const std::string line = remote_reply_to_json(bad).value();
  EXPECT_EQ(remote_reply_from_json(line + "\n  ").value(), bad);
  const std::vector<std::string> refused = {
      line + "\n" + line,
      R"({"id":"a","result":null,"error":null})",
      R"({"id":"a","result":null,"uncertain":false})",
      R"({"id":"a","result":null,"error":null,"uncertain":false,"more":1})",
      R"({"id":"a","result":null,"error":5,"uncertain":false})",
      R"({"id":"a","result":null,"error":null,"uncertain":"no"})",
      R"([1])",
  };
  for (const std::string& text : refused) EXPECT_FALSE(remote_reply_from_json(text).ok()) << text;
  // As a value inside another reply: keys in ascending order.
  EXPECT_EQ(remote_reply_to_value(ok).dump(),
            R"({"error":null,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","result":{"accepted":true},"uncertain":false})");
  EXPECT_TRUE(remote_operation_is_mutation(Kind::Create));
  EXPECT_FALSE(remote_operation_is_mutation(Kind::Read));
  EXPECT_FALSE(remote_operation_is_mutation(Kind::RequestStatus));
}

}  // namespace
}  // namespace qh
