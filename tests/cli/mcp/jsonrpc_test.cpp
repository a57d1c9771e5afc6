/*
 * Checks parse_message and the encode helpers. parse_message sorts one JSON-RPC text into one of
 * three kinds. A Message is a request or a notification. Ignored is a response from the client. A
 * Rejection carries the error code and the id to answer with. The encode helpers build reply
 * envelopes, whose keys come out in sorted order, so the tests compare exact strings.
 */
#include "cli/mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli::mcp {
namespace {

using nlohmann::json;

TEST(ParseMessage, ClassifiesRequestsNotificationsAndResponses) {
  auto req = parse_message(
      R"~({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{"cursor":"x"}})~");
  ASSERT_TRUE(std::holds_alternative<Message>(req));
  const auto& m = std::get<Message>(req);
  EXPECT_EQ(m.method, "tools/list");
  // A string id stays a string; having no id at all is what marks the next message as a
  // notification.
  EXPECT_EQ(m.id, "a");
  EXPECT_EQ(m.params, (json{{"cursor", "x"}}));
  EXPECT_FALSE(m.is_notification);

  auto note = parse_message(R"~({"jsonrpc":"2.0","method":"notifications/initialized"})~");
  ASSERT_TRUE(std::holds_alternative<Message>(note));
  EXPECT_TRUE(std::get<Message>(note).is_notification);
  // Missing params come back as null rather than as an empty object.
  EXPECT_TRUE(std::get<Message>(note).params.is_null());

  // Responses from the client, whether result or error, are set aside as Ignored, not rejected.
  EXPECT_TRUE(
      std::holds_alternative<Ignored>(parse_message(R"~({"jsonrpc":"2.0","id":4,"result":{}})~")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(
      parse_message(R"~({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"x"}})~")));
}

TEST(ParseMessage, RejectsWithTheRightCodeAndId) {
  struct Case {
    const char* text;
    int code;
    json id;
  };
  // Nesting 65 deep at the top and 70 deep inside params are both parse errors, so the depth check
  // covers the whole document, not only its outer level.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  std::string deep_in_params = R"~({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":)~" +
                               std::string(70, '[') + std::string(70, ']') + "}}";
  // The id is echoed only when the text is an object holding a string or integer id; parse errors,
  // arrays, non-objects and null, fractional or object ids all get a null id. Invalid UTF-8 inside
  // an incoming string is a parse error, and params given as an array are an invalid request.
  const Case cases[] = {
      {"{not json", kParseError, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\",\"params\":{\"s\":\"\xff\"}}", kParseError,
       nullptr},
      {deep.c_str(), kParseError, nullptr},
      {deep_in_params.c_str(), kParseError, nullptr},
      {"[]", kInvalidRequest, nullptr},
      {R"~([{"jsonrpc":"2.0","id":1,"method":"ping"}])~", kInvalidRequest, nullptr},
      {"42", kInvalidRequest, nullptr},
      {R"~({"id":7,"method":"ping"})~", kInvalidRequest, 7},
      {R"~({"jsonrpc":"1.0","id":7,"method":"ping"})~", kInvalidRequest, 7},
      {R"~({"jsonrpc":"2.0","id":"q"})~", kInvalidRequest, "q"},
      {R"~({"jsonrpc":"2.0","id":8,"method":5})~", kInvalidRequest, 8},
      {R"~({"jsonrpc":"2.0","id":null,"method":"ping"})~", kInvalidRequest, nullptr},
      {R"~({"jsonrpc":"2.0","id":1.5,"method":"ping"})~", kInvalidRequest, nullptr},
      {R"~({"jsonrpc":"2.0","id":{},"method":"ping"})~", kInvalidRequest, nullptr},
      {R"~({"jsonrpc":"2.0","id":9,"method":"ping","params":[1]})~", kInvalidRequest, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_message(c.text);
    ASSERT_TRUE(std::holds_alternative<Rejection>(p));
    EXPECT_EQ(std::get<Rejection>(p).error.code, c.code);
    EXPECT_EQ(std::get<Rejection>(p).id, c.id);
  }
  // Brackets inside strings do not count towards the depth.
  std::string brackets = R"~({"jsonrpc":"2.0","id":1,"method":"x","params":{"s":")~" +
                         std::string(100, '[') + "\\\"\"}}";
  EXPECT_TRUE(std::holds_alternative<Message>(parse_message(brackets)));
}

TEST(Encode, ResultAndErrorEnvelopes) {
  EXPECT_EQ(encode_result(3, json::object()), R"~({"id":3,"jsonrpc":"2.0","result":{}})~");
  // An RpcError outcome puts an error member in place of result, with the same id.
  EXPECT_EQ(encode_outcome("x", RpcError{kMethodNotFound, "server/discover"}),
            R"~({"error":{"code":-32601,"message":"server/discover"},"id":"x","jsonrpc":"2.0"})~");
  // Invalid UTF-8 coming back from an operation is replaced, never a failure.
  EXPECT_EQ(encode_result(1, json("a\xff")),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tarnwick::cli::mcp
