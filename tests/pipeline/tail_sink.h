// What a tailer under test hands out, collected in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/tailer.h"

namespace qv::testing {

// Collects the lines and error texts a tailer hands out.
struct Sink {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  LineHandler lineHandler() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  ErrorHandler errorHandler() {
    return [this](const Error& e) { errors.push_back(e.message()); };
  }
};

}  // namespace qv::testing
