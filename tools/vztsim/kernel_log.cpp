#include "kernel_log.h"

#include <algorithm>

namespace vztsim
{

namespace
{

// The level a line was printed at ("<3>..." is 3), or -1 when it carries none (the platform's
// BUG reports as it dies).
int level_of(const std::string &line)
{
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>')
        return line[1] - '0';
    return -1;
}

bool contains(const std::string &text, const char *what)
{
    return text.find(what) != std::string::npos;
}

// KERN_WARNING and above: WARNING at, attempt to access beyond end of device, bio too big,
// end_request I/O errors, leak reports and the driver's ERROR lines all come at these levels.
constexpr int warning_level = 4;

bool is_fault(const std::string &line)
{
    int level = level_of(line);
    if (level >= 0 && level <= warning_level)
        return true;
    return contains(line, "ERROR") || contains(line, "WARNING") || contains(line, "BUG") ||
           contains(line, "beyond end of device") || contains(line, "bio too big");
}

} // namespace

const std::vector<known_line> &known_driver_lines()
{
    static const std::vector<known_line> lines = {
        {"<3>vzt: ERROR: This ext code has not been test!",
         "the driver prints it whenever it reads a meta_bg group's descriptors"},
    };
    return lines;
}

log_reading read_kernel_log(const std::vector<std::string> &lines)
{
    log_reading reading;
    const auto &known = known_driver_lines();
    std::vector<size_t> seen(known.size(), 0);
    for (const std::string &line : lines) {
        auto k = std::find_if(known.begin(), known.end(),
                              [&](const known_line &kl) { return kl.line == line; });
        if (k != known.end())
            seen[static_cast<size_t>(k - known.begin())]++;
        else if (is_fault(line))
            reading.faults.push_back(line);
    }
    for (size_t i = 0; i < known.size(); i++)
        if (seen[i])
            reading.known.push_back(known[i].line + " (" + std::to_string(seen[i]) +
                                    (seen[i] == 1 ? " time: " : " times: ") + known[i].why + ")");
    return reading;
}

} // namespace vztsim
