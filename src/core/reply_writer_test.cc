#include "core/reply_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <limits>
#include <utility>

namespace tavik {
namespace {

// Written with little room to begin with, so that the writer has to make more as it goes.
std::string written(const std::function<void(ReplyWriter&)>& write) {
  ReplyWriter out(1);
  write(out);
  return std::move(out).text();
}

// Every text is written as the JSON library writes it: each byte alone, and UTF-8, broken UTF-8
// and mixtures. (Member names are fixed texts that need no escape: the compiler checks.)
TEST(ReplyWriter, WritesStringsAsTheJsonLibraryDoes) {
  std::vector<std::string> texts;
  // Every byte at each place of the first words of a longer text (texts are scanned eight bytes
  // at a time) and in its last, short part.
  for (int c = 0; c < 0x100; ++c) {
    for (size_t at : {0, 3, 7, 8, 15, 16, 19}) {
      std::string t = "abcdefghijklmnopqrst";
      t[at] = static_cast<char>(c);
      texts.push_back(t);
    }
  }
  for (const char* t : {
           "",
           "plain",
           "1452:4660:A1B2",
           "quote \" back \\ slash / tab \t line \n end",
           "\x01\x1f\x7f",
           "Gr\xc3\xbc\xc3\x9f"
           "e \xe2\x9c\x93 \xf0\x9f\x98\x80",  // two-, three- and four-byte forms
           "\xef\xbf\xbd\xf4\x8f\xbf\xbf",     // U+FFFD, U+10FFFF
           "\xff",                             // never in UTF-8
           "\x80 lone continuation",
           "\xc0\x80 overlong",
           "\xed\xa0\x80 surrogate",
           "\xf4\x90\x80\x80 past U+10FFFF",
           "cut short \xe2\x82",
           "ok \xc3\xa9 then bad \xc3 and \"quoted\"\n",
       }) {
    texts.emplace_back(t);
  }
  for (const auto& t : texts) {
    Json expected = Json::array({t, Json::object({{"k", t}})});
    std::string text = written([&](ReplyWriter& out) {
      out.beginArray();
      out.value(t);
      out.beginObject();
      out.member("k", t);
      out.endObject();
      out.endArray();
    });
    EXPECT_EQ(text, compactText(expected)) << testing::PrintToString(t);
  }
}

TEST(ReplyWriter, WritesNumbersAndWordsAsTheJsonLibraryDoes) {
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            1.5,
                            -2.25,
                            0.1,
                            1e-7,
                            123456789.123456,
                            1e15,
                            1e16,
                            1e300,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            3723.0001234,
                            std::nan(""),
                            std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    EXPECT_EQ(written([&](ReplyWriter& out) { out.value(d); }), compactText(Json(d))) << d;
  }
  for (uint64_t n : {uint64_t{0}, uint64_t{7}, std::numeric_limits<uint64_t>::max()}) {
    EXPECT_EQ(written([&](ReplyWriter& out) { out.value(n); }), compactText(Json(n)));
  }
  for (int n : {0, 3, -1, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(written([&](ReplyWriter& out) { out.value(n); }), compactText(Json(n)));
  }
  std::string words = written([](ReplyWriter& out) {
    out.beginArray();
    out.value(true);
    out.value(false);
    out.null();
    out.value(std::optional<std::string>());
    out.value(std::optional<std::string>("br0"));
    out.endArray();
  });
  EXPECT_EQ(words, compactText(Json::array({true, false, nullptr, nullptr, "br0"})));
}

// A duration is written as seconds, always with a point: what a reader of the reply gets is the
// double of the duration's count in seconds, whatever its size or sign.
TEST(ReplyWriter, WritesADurationAsExactSecondsThatReadBackAsItsDouble) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> exact[] = {
      {0, "0.0"},
      {2'000'000'000, "2.0"},
      {1'500'000'000, "1.5"},
      {-1'250'000'000, "-1.25"},
      {1, "0.000000001"},
      {3723'000'001'234, "3723.000001234"},
      {999'999'999, "0.999999999"},
      {int64_t{1} << 53, "9007199.254740992"},
      {std::numeric_limits<int64_t>::max(), "9223372036.854776"},
      {std::numeric_limits<int64_t>::min(), "-9223372036.854776"},
  };
  for (auto [count, text] : exact) {
    EXPECT_EQ(written([&](ReplyWriter& out) { out.value(nanoseconds(count)); }), text) << count;
  }
  // Ages from a nanosecond to a few centuries, with every kind of fraction.
  uint64_t state = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005 + 1442695040888963407;
    int64_t count = static_cast<int64_t>(state >> (1 + i % 40));
    if (i % 3 == 0) count = -count;
    std::string text = written([&](ReplyWriter& out) {
      out.beginArray();
      out.value(nanoseconds(count));
      out.endArray();
    });
    auto back = parseJson(text);
    ASSERT_TRUE(back && (*back)[0].is_number_float()) << text;
    EXPECT_EQ((*back)[0].get<double>(), std::chrono::duration<double>(nanoseconds(count)).count())
        << text;
  }
}

TEST(ReplyWriter, SeparatesMembersAndNestedContainers) {
  std::string text = written([](ReplyWriter& out) {
    out.beginObject();
    out.key("a");
    out.beginArray();
    out.endArray();
    out.key("b");
    out.beginArray();
    out.beginObject();
    out.endObject();
    out.beginObject();
    out.member("c", 1);
    out.member("d", "e");
    out.endObject();
    out.value("f");
    out.endArray();
    out.member("g", false);
    out.endObject();
  });
  EXPECT_EQ(text, R"({"a":[],"b":[{},{"c":1,"d":"e"},"f"],"g":false})");
}

// Runs written apart, one of them starting after a value, join into the text written at once.
TEST(ReplyWriter, JoinsRunsWrittenByOtherWriters) {
  ReplyWriter first;
  first.key("a");
  std::string head = std::move(first).text();
  ReplyWriter second(8, ReplyWriter::Start::kAfterValue);
  second.member("b", "x");
  second.key("c");
  std::string middle = std::move(second).text();
  std::string text = written([&](ReplyWriter& out) {
    out.beginArray();
    for (int i = 0; i < 2; ++i) {
      out.beginObject();
      out.verbatim(head);
      out.value(1);
      out.verbatim(middle);
      out.value(true);
      out.verbatim("");
      out.endObject();
    }
    out.endArray();
  });
  EXPECT_EQ(text, R"([{"a":1,"b":"x","c":true},{"a":1,"b":"x","c":true}])");
}

TEST(Reply, IsTheTextOfItsValueOrTheTextItWasGiven) {
  EXPECT_EQ(Reply(errorReply("bad json")).text(), R"({"error":"bad json","ok":false})");
  EXPECT_EQ(Reply::fromText(R"({"ok":true})").text(), R"({"ok":true})");
  EXPECT_EQ(Reply().text(), "null");
}

}  // namespace
}  // namespace tavik
