/*
 * Checks how scalars are typed, that malformed documents are refused, that emitted trees read back
 * with the same kinds and texts, and how maps merge. The last two groups go through both Parse and
 * Emit, so a fault in either can fail them.
 */
#include <gtest/gtest.h>

#include "internal/shared/helpers/yaml/files.hpp"
#include "internal/shared/helpers/yaml/node.hpp"

namespace tw::yaml {
namespace {

using Kind = Node::Kind;

TEST(Parse, TypesPlainScalarsAndKeepsQuotedOnesAsText) {
  auto doc = Parse(R"(
a: true
b: 42
c: 0x1f
d: 1.5
e: ~
f: hello
g: "42"
h: 'true'
i: |
  block
j: [1, two]
k: yes
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  // Texts are compared as written: 0x1f is not turned into 31, the block scalar keeps its final
  // newline, and yes is a string because only the spellings of true and false are booleans.
  struct Case {
    const char* key;
    Kind kind;
    const char* text;
  } cases[] = {
      {"a", Kind::kBool, "true"},    {"b", Kind::kInt, "42"},       {"c", Kind::kInt, "0x1f"},
      {"d", Kind::kFloat, "1.5"},    {"e", Kind::kNull, ""},        {"f", Kind::kString, "hello"},
      {"g", Kind::kString, "42"},    {"h", Kind::kString, "true"},  {"i", Kind::kString, "block\n"},
      {"j", Kind::kList, ""},        {"k", Kind::kString, "yes"},
  };
  for (const auto& c : cases) {
    const Node* n = doc->Find(c.key);
    ASSERT_NE(n, nullptr) << c.key;
    EXPECT_EQ(n->kind(), c.kind) << c.key;
    EXPECT_EQ(n->Text(), c.text) << c.key;
  }
}

TEST(Parse, RejectsBadDocuments) {
  // In turn: a list that is never closed, a key given twice, and a second mapping on the line of
  // the first.
  for (const char* text : {"a: [1, 2\n", "a: 1\na: 2\n", "a: b: c\n"}) {
    EXPECT_FALSE(Parse(text).has_value()) << text;
  }
}

TEST(Emit, ReadsBackWithTheSameKinds) {
  Node doc = Node::MakeMap();
  // 0042 fits the integer pattern, so it stays a string only if Emit quotes it.
  doc.Set("text that looks like a number", Node::String("0042"));
  doc.Set("text that looks like a bool", Node::String("false"));
  doc.Set("empty text", Node::String(""));
  doc.Set("1234", Node::Bool(true));
  // The node holds 5.0 rather than 5, which would read back as an integer.
  doc.Set("float", Node::Float(5));
  doc.Set("list", Node::MakeList({Node::Int(-3), Node::String("a: b")}));
  doc.Set("empty", Node::MakeMap());
  auto back = Parse(Emit(doc));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The sizes must match before the loop indexes both maps side by side; that pairing also checks
  // that the order of keys survives.
  ASSERT_EQ(back->Entries().size(), doc.Entries().size());
  for (size_t i = 0; i < doc.Entries().size(); ++i) {
    const auto& [key, want] = doc.Entries()[i];
    const auto& [gotKey, got] = back->Entries()[i];
    EXPECT_EQ(gotKey, key);
    EXPECT_EQ(got.kind(), want.kind()) << key;
    EXPECT_EQ(got.Text(), want.Text()) << key;
  }
  EXPECT_EQ(back->Find("list")->Items()[1].Text(), "a: b");
}

TEST(MergeMaps, LaterWinsMapsMergeListsReplace) {
  auto base = Parse("a: {x: 1, y: [1, 2, 3], z: {deep: 1}}\nb: keep\n");
  auto over = Parse("a: {y: [9], z: 5, w: new}\n");
  ASSERT_TRUE(base && over);
  MergeMaps(*base, *over);
  // Comparing emitted text checks key order too: x stays, y is replaced and not joined, z changes
  // from a map to 5, and the new w comes last.
  EXPECT_EQ(Emit(*base), Emit(*Parse("a: {x: 1, y: [9], z: 5, w: new}\nb: keep\n")));
}

}  // namespace
}  // namespace tw::yaml
