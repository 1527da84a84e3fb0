#pragma once

// The run's verdict: every check that failed, in the words of the last line.
#include <string>
#include <vector>

namespace vztsim
{

class verdict
{
  public:
    void fail(const std::string &what) { failures_.push_back(what); }
    bool passed() const { return failures_.empty(); }
    std::string line() const
    {
        if (failures_.empty())
            return "PASS";
        std::string text = "FAIL: ";
        for (size_t i = 0; i < failures_.size(); i++)
            text += (i ? "; " : "") + failures_[i];
        return text;
    }

  private:
    std::vector<std::string> failures_;
};

} // namespace vztsim
