#pragma once

// Reading the listings the filesystem tools print.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace vzt::check
{

// The number after `label` at the start of a line of the listing, or 0.
inline uint64_t number_after_label(const std::string &listing, const std::string &label)
{
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(label, 0) == 0)
            return std::strtoull(line.c_str() + label.size(), nullptr, 10);
    return 0;
}

} // namespace vzt::check
