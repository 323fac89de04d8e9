// Small readings of a log or a tool's output that many tests make.
#pragma once

#include <string>

namespace qz::test {

// How often `what` appears in `text`, overlapping appearances included.
inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace qz::test
