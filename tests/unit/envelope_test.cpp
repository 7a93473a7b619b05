/*
 * Checks read_envelope and envelope_answer, which read and write the messages a page exchanges
 * with the client over the bridge. read_envelope returns nothing unless the text is a JSON object
 * whose __vl is the integer 1 and whose id is an integer that fits in a signed 64-bit value. If
 * those hold, it returns the id, and fills both command and args only when cmd and args are both
 * strings. envelope_answer builds the reply with the same marker, the call's id, ok and an
 * optional error.
 */
#include "bridge/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::bridge {
namespace {

TEST(Envelope, ReadsOnlyWhatTheFieldsTypesAllow) {
  // What a page may post, and what is read: no call (no answer), a call that
  // cannot be read (answered with an error), or the call itself.
  enum class Read { Nothing, Unreadable, Call };
  // The id is compared only for cases that are read, whether as a call or as unreadable.
  struct Case {
    std::string json;
    Read read;
    std::int64_t id = 0;
  };
  // The args string is one megabyte long, showing that size alone does not make a call unreadable.
  const std::string huge_args =
      std::string(R"({"__vl":1,"id":5,"cmd":"x","args":")") + std::string(1 << 20, 'a') + "\"}";
  // __vl must be exactly the number 1. A string, null, an array, an object, true, a double out of
  // range, an integer beyond 64 bits and the value 2 all give nothing. An id of
  // 18446744073709551615 is refused because it exceeds the signed maximum 9223372036854775807,
  // which is accepted, and a negative id is accepted. Input nested a million brackets deep also
  // gives nothing.
  const std::vector<Case> cases = {
      {R"({"__vl":1,"id":7,"cmd":"mark_read","args":"{}"})", Read::Call, 7},
      {R"({"__vl":"1","id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":null,"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":[1],"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":{"a":1},"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":true,"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":1e400,"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":18446744073709551617,"id":7,"cmd":"x","args":"{}"})", Read::Nothing},
      {R"({"__vl":2,"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"id":7,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":1,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":1,"id":"7","cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":1,"id":null,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":1,"id":7.5,"cmd":"mark_read","args":"{}"})", Read::Nothing},
      {R"({"__vl":1,"id":18446744073709551615,"cmd":"x","args":"{}"})", Read::Nothing},
      {R"({"__vl":1,"id":-3,"cmd":"mark_read","args":"{}"})", Read::Call, -3},
      {R"({"__vl":1,"id":9223372036854775807,"cmd":"x","args":""})", Read::Call,
       9223372036854775807},
      {R"({"__vl":1,"id":7,"args":"{}"})", Read::Unreadable, 7},
      {R"({"__vl":1,"id":7,"cmd":3,"args":"{}"})", Read::Unreadable, 7},
      {R"({"__vl":1,"id":7,"cmd":null,"args":"{}"})", Read::Unreadable, 7},
      {R"({"__vl":1,"id":7,"cmd":"mark_read"})", Read::Unreadable, 7},
      {R"({"__vl":1,"id":7,"cmd":"mark_read","args":{}})", Read::Unreadable, 7},
      {R"({"__vl":1,"id":7,"cmd":"mark_read","args":["{}"]})", Read::Unreadable, 7},
      {R"("just text")", Read::Nothing},
      {R"([1,7,"mark_read","{}"])", Read::Nothing},
      {"null", Read::Nothing},
      {"not json at all", Read::Nothing},
      {R"({"__vl":1,"id":7,)", Read::Nothing},
      {"", Read::Nothing},
      {std::string(1 << 20, '['), Read::Nothing},
      {huge_args, Read::Call, 5},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters label a case, so the megabyte inputs do not flood the output.
    SCOPED_TRACE(c.json.substr(0, 80));
    const auto envelope = read_envelope(c.json);
    if (c.read == Read::Nothing) {
      EXPECT_FALSE(envelope.has_value());
      continue;
    }
    // A call that cannot be read still keeps its id, so the page can be answered with an error for
    // that id.
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->id, c.id);
    EXPECT_EQ(envelope->command.has_value(), c.read == Read::Call);
    EXPECT_EQ(envelope->args.has_value(), c.read == Read::Call);
  }
}

TEST(Envelope, KeepsTheCallsTexts) {
  // The args string is returned unparsed, as text, with only its JSON escapes resolved.
  const auto envelope = read_envelope(R"({"__vl":1,"id":3,"cmd":"open","args":"{\"a\":1}"})");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->command, "open");
  EXPECT_EQ(envelope->args, R"({"a":1})");
}

TEST(Envelope, AnswersWithTheCallsNumber) {
  // Answers are compared as parsed JSON, so key order and spacing do not matter; a nullopt error
  // gives ok true and no error key.
  EXPECT_EQ(nlohmann::json::parse(envelope_answer(4, std::nullopt)),
            nlohmann::json::parse(R"({"__vl":1,"id":4,"ok":true})"));
  EXPECT_EQ(nlohmann::json::parse(envelope_answer(-2, std::string("Command x not allowed by ACL"))),
            nlohmann::json::parse(
                R"({"__vl":1,"id":-2,"ok":false,"error":"Command x not allowed by ACL"})"));
  // Text that is not UTF-8 is replaced rather than refused.
  const auto answer = nlohmann::json::parse(envelope_answer(1, std::string("bad \xff byte")));
  // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(answer["error"], "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace velmora::bridge
