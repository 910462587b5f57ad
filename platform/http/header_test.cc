#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelp::http {
namespace {

TEST(HeaderTest, CanonicalKey) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"proxy-AUTHORIZATION", "Proxy-Authorization"},
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"a--b", "A--B"},
      {"1ab-2cd", "1ab-2cd"},  // digits take no case; the next letter stays lower
      {"ETag", "Etag"},
      {"X-b", "X-B"},
      {"-a", "-A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalKey(c.in), c.want);
    EXPECT_EQ(IsCanonicalKey(c.in), c.in == c.want);
    EXPECT_TRUE(IsCanonicalKey(c.want));
  }
}

// The check of eight bytes per step against the definition: every byte value at every
// position of names around the step size, among canonical and non-canonical neighbours, so
// that a hyphen before a step boundary decides the letter after it.
TEST(HeaderTest, IsCanonicalKeyJudgesEveryByteAtEveryPosition) {
  const std::string bases[] = {
      "Content-Type-Is-Long-Enough", "x-a-b-c-d-e-f-g-h-i-j-k-l", std::string(24, 'a'),
      std::string(24, 'A'),          std::string(24, '-'),        "1\x80\xff-A-b-C-dd-EE-ff-1-2-3",
  };
  for (const std::string& base : bases) {
    for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
      for (std::size_t at = 0; at < len; ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string name = base.substr(0, len);
          name[at] = static_cast<char>(b);
          ASSERT_EQ(IsCanonicalKey(name), CanonicalKey(name) == name)
              << "byte " << b << " at " << at << " of " << testing::PrintToString(name);
        }
      }
    }
  }
  EXPECT_TRUE(IsCanonicalKey(""));
}

TEST(HeaderTest, AddSetDelAcrossSpellings) {
  Header h;
  h.Add("x-test", "1");
  h.Add("X-TEST", "2");
  h.Add("X-Test", "3");
  ASSERT_NE(h.Values("x-tEsT"), nullptr);
  EXPECT_EQ(*h.Values("x-tEsT"), (FieldValues{"1", "2", "3"}));
  EXPECT_EQ(h.Get("X-TEST"), "1");
  h.Set("x-test", "only");
  EXPECT_EQ(*h.Values("X-Test"), (FieldValues{"only"}));
  h.Del("X-TEST");
  EXPECT_FALSE(h.Has("X-Test"));
  EXPECT_EQ(h.Get("X-Test"), "");
  EXPECT_TRUE(h.Empty());
}

// Small maps are scanned and large ones searched: both must find every name, in any spelling,
// and nothing else.
TEST(HeaderTest, LookupFindsEveryNameAtEverySize) {
  for (std::size_t n : {1, 2, 16, 17, 100}) {
    SCOPED_TRACE(n);
    Header h;
    for (std::size_t i = 0; i < n; ++i) h.Add("x-field-" + std::to_string(i * 37 % 101), "v");
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "X-Field-" + std::to_string(i * 37 % 101);
      ASSERT_TRUE(h.Has(name)) << name;
      EXPECT_TRUE(h.Has("x-FIELD-" + std::to_string(i * 37 % 101)));
    }
    for (std::string_view absent : {"", "X", "X-Field-", "X-Field-1000", "Zzz", "A"}) {
      EXPECT_FALSE(h.Has(absent)) << absent;
    }
    EXPECT_EQ(h.Fields().size(), n);
  }
}

// A name in any letter case finds the field of its canonical form; a name put in as given
// through the map is found only as given. Both lookup paths: a scan and a search.
TEST(HeaderTest, LookupInAnyCaseFindsTheCanonicalFormOnly) {
  for (std::size_t filler : {0, 20}) {
    SCOPED_TRACE(filler);
    Header h;
    for (std::size_t i = 0; i < filler; ++i) h.Add("y-" + std::to_string(i), "f");
    h.Set("X-Raw", "canonical");
    h.Set("Ab-Cd", "ab");
    h.ChangeFields()["x-raw"] = {"as given"};
    h.ChangeFields()["q-only"] = {"raw only"};
    EXPECT_EQ(h.Get("x-raw"), "as given");
    EXPECT_EQ(h.Get("X-RAW"), "canonical");
    EXPECT_EQ(h.Get("x-rAW"), "canonical");
    EXPECT_EQ(h.Get("X-Raw"), "canonical");
    EXPECT_EQ(h.Get("q-only"), "raw only");
    EXPECT_FALSE(h.Has("Q-Only"));  // its canonical form is not there
    EXPECT_FALSE(h.Has("Q-ONLY"));
    EXPECT_EQ(h.Get("aB-cD"), "ab");
    for (std::string_view absent : {"Ab_Cd", "Ab-Ce", "AbCd", "Ab-Cd-", "X-Ra"}) {
      EXPECT_FALSE(h.Has(absent)) << absent;  // as long, or nearly, and not the same name
    }
  }
}

// A header knows its names are canonical without reading them until the map is reached for
// changes, where any name can go in.
TEST(HeaderTest, KnowsWhenEveryNameIsCanonical) {
  Header h;
  h.Add("x-a", "1");
  h.Set("CONTENT-type", "t");
  HeaderBuilder b;
  b.Add("eTAG", "e");
  Header built = b.Build();
  EXPECT_TRUE(h.OnlyCanonicalNames());
  EXPECT_TRUE(built.OnlyCanonicalNames());
  const Header& view = h;
  EXPECT_EQ(view.Fields().size(), 2u);
  EXPECT_TRUE(h.OnlyCanonicalNames());
  h.ChangeFields()["x-raw"] = {"r"};
  EXPECT_FALSE(h.OnlyCanonicalNames());
  Header moved = std::move(h);
  EXPECT_FALSE(moved.OnlyCanonicalNames());
}

TEST(HeaderTest, KnowsWhenItsFieldsAreAsAParserFoundThem) {
  HeaderBuilder plain, parsed;
  for (HeaderBuilder* b : {&plain, &parsed}) {
    b->Add("content-type", "text/plain");
    b->Add("X-A", "1");
  }
  EXPECT_FALSE(plain.Build().Checked());
  const Header checked = parsed.BuildChecked();
  ASSERT_TRUE(checked.Checked());
  // What only removes fields, or copies and moves the header, keeps the mark; whatever may put
  // something in takes it away.
  struct Case {
    std::string_view name;
    void (*change)(Header&);
    bool kept;
  };
  const Case cases[] = {
      {"copied", [](Header&) {}, true},
      {"Del", [](Header& h) { h.Del("X-A"); }, true},
      {"Extract", [](Header& h) { EXPECT_TRUE(h.Extract("X-A").has_value()); }, true},
      {"Extract of a missing name", [](Header& h) { EXPECT_FALSE(h.Extract("x-a")); }, true},
      {"moved", [](Header& h) { h = Header(std::move(h)); }, true},
      {"Add", [](Header& h) { h.Add("X-B", "2"); }, false},
      {"Set", [](Header& h) { h.Set("X-A", "2"); }, false},
      {"Fields, read", [](Header& h) { EXPECT_FALSE(h.Fields().empty()); }, true},
      {"ChangeFields", [](Header& h) { h.ChangeFields(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = checked;
    c.change(h);
    EXPECT_EQ(h.Checked(), c.kept);
  }
  Header h = checked;
  auto f = h.Extract("Content-Type");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first, "Content-Type");
  EXPECT_EQ(f->second, FieldValues{"text/plain"});
  EXPECT_FALSE(h.Has("Content-Type"));
}

// One value is kept in place and the second moves it into the vector: the values must stay
// in order and contiguous across that change, and an empty value still counts as one.
TEST(HeaderTest, FieldValuesKeepOrderAcrossGrowth) {
  FieldValues v;
  EXPECT_TRUE(v.empty());
  v.push_back("");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.front(), "");
  const std::vector<std::string> want = {"", "a long value that does not fit in place", "c"};
  v.push_back(want[1]);
  v.emplace_back(std::string_view("c"));
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), want);
  EXPECT_EQ(&v[2] - &v[0], 2);

  FieldValues moved = std::move(v);
  EXPECT_EQ(std::vector<std::string>(moved.begin(), moved.end()), want);
  FieldValues copy = moved;
  EXPECT_EQ(copy, moved);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  copy.push_back("x");
  EXPECT_EQ(copy, (FieldValues{"x"}));
  EXPECT_NE(copy, moved);

  Header h;
  h.Add("X-Empty", "");
  ASSERT_NE(h.Values("X-Empty"), nullptr);
  EXPECT_TRUE(h.Has("X-Empty"));
}

TEST(HeaderTest, IteratesInNameOrder) {
  Header h;
  for (std::string_view name : {"zeta", "Content-Type", "accept", "Date", "X-A"}) h.Add(name, "v");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "Date", "X-A", "Zeta"}));
}

TEST(HeaderTest, BuilderMergesNamesInReceivedOrder) {
  const std::string folded = "more";
  HeaderBuilder b;
  b.Add("x-b", "1");
  b.Add("Accept", "a");
  b.Add("X-B", "2");
  b.ExtendLast(folded);
  b.ExtendLast(folded);
  b.Add("x-B", "");
  b.ExtendLast(folded);  // an empty value takes no leading space
  b.Add("A-z", "z");
  Header h = b.Build();
  std::string got;
  for (const auto& [name, values] : h) {
    got += name + "=";
    for (const std::string& v : values) got += "[" + v + "]";
    got += ";";
  }
  EXPECT_EQ(got, "A-Z=[z];Accept=[a];X-B=[1][2 more more][more];");
}

// Small heads and large ones are sorted differently; both must give what adding the fields
// one by one gives: canonical names in order, each name's values in received order.
TEST(HeaderTest, BuilderAgreesWithAddingOneByOne) {
  const std::string_view spellings[] = {"x-b", "Accept", "X-B",  "date",   "x-B",
                                        "a-Z", "DATE",   "Zeta", "accept", "X-Long-Name-Here",
                                        "b"};
  for (std::size_t n : {1, 2, 15, 16, 17, 40, 200}) {
    SCOPED_TRACE(n);
    HeaderBuilder b;
    Header want;
    std::vector<std::string> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view name = spellings[(i * 7) % std::size(spellings)];
      values.push_back(std::to_string(i));
      b.Add(name, values.back());
      want.Add(name, values.back());
    }
    EXPECT_EQ(b.Build().Fields(), want.Fields());
  }
}

// A stranger chooses the names and their order: 131,072 distinct names, each sorting before
// the last, must cost n log n comparisons to build, not a move of every later field per name.
TEST(HeaderTest, BuildingManyNamesStaysNLogN) {
  constexpr std::size_t kNames = std::size_t{1} << 17;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (std::size_t i = kNames; i > 0; --i) names.push_back("x" + std::to_string(i) + "-");
  HeaderBuilder b;
  for (const std::string& name : names) b.Add(name, "");
  Header h = b.Build();
  ASSERT_EQ(h.Fields().size(), kNames);
  EXPECT_LE(b.Comparisons(), kNames * 17 * 2);
  EXPECT_TRUE(std::is_sorted(h.begin(), h.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; }));
  EXPECT_TRUE(h.Has("X1-"));
  EXPECT_TRUE(h.Has("x131072-"));
}

}  // namespace
}  // namespace kelp::http
