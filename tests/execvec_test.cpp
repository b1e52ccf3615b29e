// Tests of the builder of argument vectors and environments: what a full
// vector does with one entry more, and which variables an environment leaves
// out.
#include "platform/host/execvec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test fills a vector of small fixed capacity and reads its texts back through Entries.
// Entries walks the pointers up to the closing null and checks that count against size(), so these
// comparisons also show that the vector is still terminated after a refused entry.
template <std::size_t N>
std::vector<std::string> Entries(const ExecVector<N>& v) {
  std::vector<std::string> out;
  for (char* const* p = v.data(); *p; ++p) out.emplace_back(*p);
  EXPECT_EQ(out.size(), v.size());
  return out;
}

TEST(ExecVector, FullVectorRefusesAndKeepsWhatFitted) {
  ExecVector<2> v;
  char a[] = "a", b[] = "b", c[] = "c";
  char* list[] = {a, b, c, nullptr};
  EXPECT_FALSE(v.addList(list));
  EXPECT_EQ(Entries(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(v.add("d"));
  EXPECT_EQ(Entries(v), (std::vector<std::string>{"a", "b"}));
  v.clear();
  EXPECT_TRUE(Entries(v).empty());
  // A null list counts as an empty one and succeeds; the two adds after it show that clear gave
  // back both places.
  EXPECT_TRUE(v.addList(nullptr));
  EXPECT_TRUE(v.add("e") && v.add("f"));
  EXPECT_EQ(Entries(v), (std::vector<std::string>{"e", "f"}));
}

TEST(ExecVector, EnvironmentLeavesOutTheNamedVariablesOnly) {
  // Only a whole name before '=' matches: e2 merely begins with one, and e6 has no '=', so both
  // stay. An empty value as in e4 saves nothing.
  char e1[] = "WINEPREFIX=/p", e2[] = "WINEPREFIXES=keep", e3[] = "LANG=de_DE",
       e4[] = "WINEPREFIX=", e5[] = "PATH=/bin", e6[] = "LANG";
  char* env[] = {e1, e2, e3, e4, e5, e6, nullptr};
  ExecVector<8> v;
  EXPECT_TRUE(v.addEnvironment(env, {"WINEPREFIX", "LANG"}));
  EXPECT_EQ(Entries(v), (std::vector<std::string>{"WINEPREFIXES=keep", "PATH=/bin", "LANG"}));

  ExecVector<1> small;
  // LANG is not named here, so e3 is the second text to keep and finds the one place taken.
  EXPECT_FALSE(small.addEnvironment(env, {"WINEPREFIX"}));
  EXPECT_EQ(Entries(small), (std::vector<std::string>{"WINEPREFIXES=keep"}));
}

TEST(ExecVector, BlockGivesEachTextOfAnEnvironmentBlock) {
  static const char block[] = "A=1\0B=\0C=3\0";  // the literal's zero is the block's last
  ExecVector<3> v;
  EXPECT_TRUE(v.addBlock(block));
  EXPECT_EQ(Entries(v), (std::vector<std::string>{"A=1", "B=", "C=3"}));
  ExecVector<2> small;
  EXPECT_FALSE(small.addBlock(block));
  EXPECT_EQ(small.size(), 2u);
}

}  // namespace
