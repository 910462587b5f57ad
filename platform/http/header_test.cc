#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kelp::http {
namespace {

// A header as a plain list, in its order: what a writer would see.
using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

Fields fieldsOf(const Header& h) {
  Fields out;
  for (const auto& [name, values] : h) {
    out.emplace_back(name, std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

// What a header should hold, by name: a map keeps the names in byte order too.
using Model = std::map<std::string, std::vector<std::string>>;

Fields fieldsOf(const Model& m) { return Fields(m.begin(), m.end()); }

// One of four spellings of a name: as given, lower case, upper case, or canonical.
std::string spell(const std::string& name, unsigned how) {
  std::string s = how == 3 ? CanonicalKey(name) : name;
  for (char& c : s) {
    if (how == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (how == 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A value of a length a stranger might pick: mostly short, some around the lengths where a
// length takes another byte (64 doubled, 128, 8192 doubled, 16384).
std::string valueFor(std::mt19937& rng, char fill) {
  static constexpr std::size_t kLong[] = {63, 64, 127, 128, 300, 8191, 8192, 16383, 16384};
  const unsigned r = rng() % 100;
  if (r < 85) return std::string(rng() % 12, fill);
  return std::string(kLong[rng() % (r < 97 ? 5 : 9)], fill);
}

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
  ASSERT_TRUE(h.Values("x-tEsT"));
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
    EXPECT_EQ(h.Size(), n);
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
    h.SetAsGiven("x-raw", FieldValues{"as given"});
    h.SetAsGiven("q-only", FieldValues{"raw only"});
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
  EXPECT_EQ(view.Size(), 2u);
  EXPECT_TRUE(h.OnlyCanonicalNames());
  h.SetAsGiven("x-raw", FieldValues{"r"});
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
      {"read", [](Header& h) { EXPECT_EQ((*h.begin()).first, "Content-Type"); }, true},
      {"SetAsGiven", [](Header& h) { h.SetAsGiven("X-A", FieldValues{"1"}); }, false},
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

// One value is kept without a length and the second gives both theirs: the values must stay
// in order across that change, an empty value still counts as one, and a value past 127 bytes
// (a length of two bytes) must neither shift nor swallow its neighbours.
TEST(HeaderTest, FieldValuesKeepOrderAcrossGrowth) {
  FieldValues v;
  EXPECT_TRUE(v.empty());
  v.push_back("");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.front(), "");
  const std::vector<std::string> want = {"", "a long value that does not fit in place", "c",
                                         std::string(200, 'x'), ""};
  for (std::size_t i = 1; i < want.size(); ++i) v.push_back(want[i]);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), want);
  EXPECT_EQ(v.size(), want.size());
  EXPECT_EQ(v.back(), "");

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
  ASSERT_TRUE(h.Values("X-Empty"));
  EXPECT_TRUE(h.Has("X-Empty"));
}

TEST(HeaderTest, IteratesInNameOrder) {
  Header h;
  for (std::string_view name : {"zeta", "Content-Type", "accept", "Date", "X-A"}) h.Add(name, "v");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.emplace_back(name);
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
    got.append(name).append("=");
    for (std::string_view v : values) got.append("[").append(v).append("]");
    got += ";";
  }
  EXPECT_EQ(got, "A-Z=[z];Accept=[a];X-B=[1][2 more more][more];");
}

// Past 16 fields the values go into their names' lists at once, and past 16 names a name is
// looked up in a tree ordered ignoring letter case. Each size must give what adding the fields
// one by one gives: canonical names in order, each name's values in received order.
TEST(HeaderTest, BuilderAgreesWithAddingOneByOne) {
  const std::vector<std::string> few = {"x-b",  "Accept", "X-B",    "date",
                                        "x-B",  "a-Z",    "DATE",   "Zeta",
                                        "accept", "X-Long-Name-Here", "b"};
  // 40 names in three spellings each; "x-_" and "x-a" order differently folded and canonical.
  std::vector<std::string> many = {"x-_", "X-A", "x-a", "X-_"};
  for (int i = 0; i < 36; ++i) {
    const std::string name = "n" + std::to_string(i) + "-v";
    many.push_back(name);
    many.push_back(CanonicalKey(name));
    many.push_back("N" + std::to_string(i) + "-V");
  }
  struct Case {
    const std::vector<std::string>& names;
    std::size_t n;
  };
  const Case cases[] = {{few, 1},   {few, 2},    {few, 15},   {few, 16},  {few, 17},
                        {few, 200}, {many, 16},  {many, 17},  {many, 40}, {many, 120},
                        {many, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.names.size() << " spellings, " << c.n << " fields");
    HeaderBuilder b;
    Header want;
    std::vector<std::string> values;
    values.reserve(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::string& name = c.names[(i * 7) % c.names.size()];
      // Every eleventh value long enough to take two bytes for its length.
      values.push_back(i % 11 == 3 ? std::string(130 + i % 5, 'v') : std::to_string(i));
      b.Add(name, values.back());
      want.Add(name, values.back());
    }
    EXPECT_EQ(b.Build(), want);
  }
}

// A folded line extends the value before it wherever that value is kept: among the first
// fields, or in a list of many values where its length grows past one byte.
TEST(HeaderTest, BuilderExtendsTheLastValueOfManyFields) {
  HeaderBuilder b;
  for (int i = 0; i < 30; ++i) b.Add(i % 2 ? "x-odd" : "X-Even", std::to_string(i));
  const std::string part(100, 'p');
  b.ExtendLast(part);
  b.ExtendLast(part);  // 2 + 1 + 100 + 1 + 100 bytes: a two-byte length
  b.Add("x-even", "last");
  Header h = b.Build();
  const auto odd = h.Values("X-Odd");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 15u);
  EXPECT_EQ(odd->back(), "29 " + part + " " + part);
  EXPECT_EQ(*std::next(odd->begin(), 13), "27");
  const auto even = h.Values("X-Even");
  ASSERT_TRUE(even);
  EXPECT_EQ(even->size(), 16u);
  EXPECT_EQ(even->back(), "last");
}

// A stranger chooses the names and their order: 131,072 distinct names, each sorting before
// the last, must cost n log n comparisons to build (a lookup in the tree per field and one
// sort), not a move of every later field per name.
TEST(HeaderTest, BuildingManyNamesStaysNLogN) {
  constexpr std::size_t kNames = std::size_t{1} << 17;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (std::size_t i = kNames; i > 0; --i) names.push_back("x" + std::to_string(i) + "-");
  HeaderBuilder b;
  for (const std::string& name : names) b.Add(name, "");
  Header h = b.Build();
  ASSERT_EQ(h.Size(), kNames);
  EXPECT_LE(b.Comparisons(), kNames * 17 * 4);
  EXPECT_TRUE(std::is_sorted(h.begin(), h.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; }));
  EXPECT_TRUE(h.Has("X1-"));
  EXPECT_TRUE(h.Has("x131072-"));
}

// Past the usual head every field goes into one text as it arrives, a value whose name repeats
// the one before joining its list, and the names are sorted once at Build. Heads of many
// distinct names among repeats in other spellings, values whose lengths take one to three
// bytes, folded lines, and a parser's size hint that is right, too small or missing must all
// give what the fields say: canonical names in byte order, each name's values in received order.
TEST(HeaderTest, BuilderAgreesWithAModelOfItsFields) {
  enum class Hint { kNone, kRight, kTooSmall };
  struct Case {
    const char* what;
    std::size_t fields, names;
    Hint hint;
  };
  const Case cases[] = {
      {"a usual head", 12, 5, Hint::kNone},
      {"just past it", 17, 17, Hint::kRight},
      {"one name again and again", 3000, 1, Hint::kRight},
      {"two names in turn", 3000, 2, Hint::kRight},
      {"many names, few repeats", 5000, 4000, Hint::kRight},
      {"many names, a hint too small", 5000, 300, Hint::kTooSmall},
      {"some names, no hint", 2000, 50, Hint::kNone},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> pool;
    for (std::size_t i = 0; i < c.names; ++i) pool.push_back("x-n" + std::to_string(i * 7919));
    // The builder keeps views until the fields go into its text: the bytes stay here.
    std::vector<std::string> names, values;
    names.reserve(c.fields);
    values.reserve(c.fields * 2);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.fields; ++i) {
      names.push_back(spell(pool[c.names == 2 ? i % 2 : rng() % c.names], rng() % 4));
      values.push_back(valueFor(rng, static_cast<char>('a' + i % 26)));
      bytes += names.back().size() + values.back().size() + 3;
    }
    HeaderBuilder b;
    if (c.hint == Hint::kRight) b.Reserve(c.fields, bytes);
    if (c.hint == Hint::kTooSmall) b.Reserve(kUsualHeadFields + 1, bytes / 20);
    Model want;
    std::string* last = nullptr;
    for (std::size_t i = 0; i < c.fields; ++i) {
      b.Add(names[i], values[i]);
      want[CanonicalKey(names[i])].push_back(values[i]);
      last = &want[CanonicalKey(names[i])].back();
      if (i % 13 == 5) {
        // A folded line, after a space unless the value is empty.
        values.push_back(valueFor(rng, '+'));
        b.ExtendLast(values.back());
        *last = last->empty() ? values.back() : *last + " " + values.back();
      }
    }
    const Header h = b.Build();
    EXPECT_EQ(fieldsOf(h), fieldsOf(want));
    EXPECT_EQ(h.Size(), want.size());
    for (const auto& [name, list] : want) {
      const auto got = h.Values(spell(name, 1));
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), list) << name;
    }
  }
}

// Changes after Build: a name's values grow in place when its field ends the text and move
// there first otherwise, shrink in their place, leave their bytes behind when removed, and the
// text is copied anew once most of it is left behind. A long series of changes to a usual head
// and to one of many names, through every way in, must leave what the same changes leave in a
// model, and a copy must stay apart from the header it was taken from.
TEST(HeaderTest, ChangesAgreeWithAModel) {
  for (std::size_t start : {3, 40}) {
    SCOPED_TRACE(testing::Message() << start << " names to start with");
    std::mt19937 rng(static_cast<unsigned>(start));
    std::vector<std::string> pool;
    for (std::size_t i = 0; i < start + 8; ++i) pool.push_back("Y-F" + std::to_string(i * 31));
    HeaderBuilder b;
    Model want;
    std::vector<std::string> lower, first;  // the builder keeps views of them
    for (std::size_t i = 0; i < start; ++i) {
      lower.push_back(spell(pool[i], 1));
      first.push_back(valueFor(rng, 's'));
    }
    for (std::size_t i = 0; i < start; ++i) {
      b.Add(lower[i], first[i]);
      want[pool[i]].push_back(first[i]);
    }
    Header h = b.Build();
    Header copy = h;
    const Fields copied = fieldsOf(copy);
    for (int step = 0; step < 4000; ++step) {
      const std::string& name = pool[rng() % pool.size()];
      const std::string spelled = spell(name, rng() % 4);
      const std::string value = valueFor(rng, static_cast<char>('a' + step % 26));
      switch (rng() % 7) {
        case 0:
        case 1:
          h.Add(spelled, value);
          want[name].push_back(value);
          break;
        case 2:
          h.Set(spelled, value);
          want[name] = {value};
          break;
        case 3:
          h.Del(spelled);
          want.erase(name);
          break;
        case 4: {
          auto f = h.Extract(name);
          ASSERT_EQ(f.has_value(), want.count(name) == 1) << name;
          if (f) {
            EXPECT_EQ(f->first, name);
            EXPECT_EQ(std::vector<std::string>(f->second.begin(), f->second.end()), want[name]);
          }
          want.erase(name);
          break;
        }
        case 5: {
          // Kept as given, so never the spelling of a name put in canonical.
          const std::string raw = "raw-" + std::to_string(rng() % 5);
          if (rng() % 4 == 0) {
            h.SetAsGiven(raw, FieldValues());
            want.erase(raw);
          } else {
            h.SetAsGiven(raw, FieldValues{value, "second"});
            want[raw] = {value, "second"};
          }
          break;
        }
        default: {
          const auto got = h.Values(spelled);
          const auto it = want.find(name);
          ASSERT_EQ(got.has_value(), it != want.end()) << spelled;
          if (got) {
            EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), it->second);
          }
          EXPECT_EQ(h.Get(spelled), it == want.end() ? "" : it->second.front());
        }
      }
      if (step % 97 == 0) {
        ASSERT_EQ(fieldsOf(h), fieldsOf(want)) << "step " << step;
      }
    }
    EXPECT_EQ(fieldsOf(h), fieldsOf(want));
    EXPECT_EQ(fieldsOf(copy), copied);
    Header again;
    again = h;
    EXPECT_EQ(again, h);
    again = std::move(h);
    EXPECT_EQ(fieldsOf(again), fieldsOf(want));
  }
}

// A value may be taken from the header it goes into, though the header's text moves as it
// grows: the value must be read before that.
TEST(HeaderTest, TakesValuesFromItsOwnText) {
  Header h;
  h.Add("X-A", std::string(100, 'a'));
  h.Add("X-B", "b");
  for (int i = 0; i < 40; ++i) h.Add("X-A", h.Values("X-A")->front());
  h.Set("X-C", h.Values("X-B")->front());
  h.SetAsGiven("x-d", *h.Values("X-A"));
  h.Add((*h.begin()).first, "a name taken from the header too");
  EXPECT_EQ(h.Values("X-A")->size(), 42u);
  EXPECT_EQ(h.Values("X-A")->back(), "a name taken from the header too");
  EXPECT_EQ(h.Get("X-C"), "b");
  EXPECT_EQ(h.Values("x-d")->size(), 41u);
  EXPECT_EQ(h.Values("x-d")->front(), std::string(100, 'a'));
}

// Lengths take one byte up to 127 and more past it, and the length of a name's values is
// kept doubled: a lone value or the last of a list that grows across 63/64, 127/128,
// 8191/8192 or 16383/16384 bytes, by a folded line or by another value, must move the bytes
// after it and nothing else.
TEST(HeaderTest, ValuesGrowAcrossLengthBytes) {
  for (std::size_t len : {62u, 63u, 64u, 126u, 127u, 128u, 8191u, 8192u, 16383u, 16384u}) {
    SCOPED_TRACE(len);
    const std::string shorter(len - 1, 'v');
    std::vector<std::string> filler;  // past the usual head
    for (int i = 0; i < 20; ++i) filler.push_back("X-" + std::to_string(i));
    HeaderBuilder b;
    for (const std::string& name : filler) b.Add(name, "f");
    b.Add("X-Lone", shorter);
    b.ExtendLast("");  // a space only: len bytes
    b.Add("X-List", "a");
    b.Add("x-list", shorter);
    b.ExtendLast("");
    b.Add("X-Z", "z");
    Header h = b.Build();
    EXPECT_EQ(h.Get("X-Lone"), shorter + " ");
    ASSERT_TRUE(h.Values("X-List"));
    EXPECT_EQ(std::vector<std::string>(h.Values("X-List")->begin(), h.Values("X-List")->end()),
              (std::vector<std::string>{"a", shorter + " "}));
    EXPECT_EQ(h.Get("X-Z"), "z");
    // Grown by values, between changes to other fields that make it move.
    h.Add("X-Grow", "first");
    h.Add("X-Other", "o");
    h.Add("X-Grow", std::string(len, 'g'));
    h.Add("X-Grow", "");
    h.Set("X-Lone", std::string(len, 'l'));
    const std::vector<std::string> grow = {"first", std::string(len, 'g'), ""};
    EXPECT_EQ(std::vector<std::string>(h.Values("X-Grow")->begin(), h.Values("X-Grow")->end()),
              grow);
    EXPECT_EQ(h.Get("X-Lone"), std::string(len, 'l'));
    EXPECT_EQ(h.Get("X-Other"), "o");
    EXPECT_EQ(h.Size(), 25u);
  }
}

// A lookup is told most misses by the length of the name (its bits fold lengths past 63), and
// names past 127 bytes keep their length in more than a byte: names of every length must be
// found, also once a name of the same length is gone, and no other name.
TEST(HeaderTest, LookupFindsNamesOfEveryLength) {
  for (std::size_t count : {8u, 40u}) {
    SCOPED_TRACE(count);
    Header h;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t len = 1 + (i * 37) % 200;
      names.push_back(std::string(len - 1, 'n') + static_cast<char>('a' + i % 26));
      h.Add(names.back(), std::to_string(len));
    }
    h.Del(names[0]);
    for (std::size_t i = 1; i < count; ++i) {
      EXPECT_EQ(h.Get(names[i]), std::to_string(names[i].size())) << names[i].size();
      EXPECT_FALSE(h.Has(names[i] + "x"));
      EXPECT_FALSE(h.Has(std::string(names[i].size() + 64, 'n')));
    }
    EXPECT_FALSE(h.Has(names[0]));
  }
}

}  // namespace
}  // namespace kelp::http
