// tests/support/casename.h - names the cases of a parameterised test.
//
// A case's parameter carries its name in a member `name`: a word of ASCII
// letters, digits and underscores (GoogleTest refuses anything else). Passed
// as the last argument of INSTANTIATE_TEST_SUITE_P, CaseName() makes that word
// the case's part of the test name, so a listing reads
// Table/SplitRules.GivesTheArguments/QuotedBlank rather than .../7. A table
// of plain numbers takes ValueName(): its cases are named by their values.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::string(info.param.name);
  }
};

struct ValueName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    long long v = info.param;
    return v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v);
  }
};
