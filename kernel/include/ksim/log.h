#pragma once

// The kernel log, as printk wrote it. A line is kept exactly as printed, level prefix and all
// ("<3>vzt: ERROR: ..."), without its newline; a message that did not end its line is continued
// by the next message.
#include <functional>
#include <string>
#include <vector>

namespace ksim
{

std::vector<std::string> log_lines();      // completed lines, oldest first
std::string log_text();                    // the raw stream
std::vector<std::string> take_log_lines(); // completed lines, and forget them
void clear_log();
bool log_contains(const std::string &line); // an exact completed line
size_t log_count(const std::string &line);
// Runs in the printing task after each completed line, with the log unlocked, so that a test can
// act at the moment a message is printed. An empty function removes it.
void set_log_hook(std::function<void(const std::string &line)> hook);
// Mirror every printed line to stderr (also with KSIM_LOG=1 in the environment).
void log_to_stderr(bool on);

} // namespace ksim
