#pragma once

// The module loader. insmod loads a driver built as a shared object that links only against
// the kernel's exported symbols, checks its version magic and runs its init_module; rmmod runs
// cleanup_module and unloads it, refused while the module is in use.
#include <string>
#include <vector>

namespace ksim
{

// 0, or -errno: -ENOEXEC for a bad object or version magic, -EEXIST when a module of that
// name is loaded, -EPERM when init_module returned -1 (its other negative results as they are).
int insmod(const std::string &path);
// 0, -ENOENT when no such module is loaded, -EWOULDBLOCK while it is in use.
int rmmod(const std::string &name);
bool module_loaded(const std::string &name);
// A module information field ("license", "description", "version"), or "" when absent.
std::string modinfo(const std::string &name, const std::string &tag);
const char *kernel_vermagic();
// A module's kernel threads must be out of its code once its unload has returned: a thread that
// returns from its function into the module's code after the unload began (rather than ending
// with complete_and_exit), or still runs when the unload returns, is reported here. (The loader
// keeps the code mapped until every kernel thread has ended, so the report replaces a crash.)
std::vector<std::string> unload_reports();
void clear_unload_reports();
// The address of a symbol of a loaded module, for tools that look inside the driver; nullptr
// when the module or the symbol is not there.
void *module_symbol(const std::string &name, const std::string &symbol);

} // namespace ksim
