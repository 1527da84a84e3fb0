#pragma once

// The kernel clock behind current_kernel_time, get_seconds and xtime. By default it follows the
// host's real time; a test can freeze it at a value or script the values of the next reads.
#include <ctime>
#include <vector>

namespace ksim
{

void clock_set(struct timespec now);                          // frozen at now
void clock_script(const std::vector<struct timespec> &reads); // then frozen at the last one
void clock_real();                                            // back to the host's time
// The step of the host's clock behind the real time: intervals the kernel measures with it are
// whole multiples of this, so a shorter one reads as 0.
long clock_resolution_ns();

} // namespace ksim
