// SPDX-License-Identifier: GPL-3.0-or-later
// Names parameterised tests after their table rows, so each row shows in CTest by name.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// A row's `name` field, reduced to the letters and digits GoogleTest accepts.
struct row_name {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
      if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
  }
};
