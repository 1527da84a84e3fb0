#pragma once

// The kernel log as the verdict reads it: the driver's known diagnostic lines, which its design
// prints on a healthy run, apart from the errors and the platform's warnings, which fail it.
#include <string>
#include <vector>

namespace vztsim
{

struct known_line {
    std::string line; // as the log holds it, level included
    std::string why;  // why a healthy run prints it
};

// The lines the driver prints by design, not as a fault.
const std::vector<known_line> &known_driver_lines();

struct log_reading {
    std::vector<std::string> known;  // each known line once, as "LINE (N times: WHY)"
    std::vector<std::string> faults; // errors and warnings, in the log's order
};

// Every line at error level or above, every warning (WARNING at, attempt to access beyond end of
// device, bio too big, BUG, a leak report), and every ERROR line the driver does not print by
// design is a fault.
log_reading read_kernel_log(const std::vector<std::string> &lines);

} // namespace vztsim
