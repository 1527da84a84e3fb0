#pragma once

// Device registries as the syscall layer needs them.
#include <string>

struct file_operations;

namespace ksim::detail
{

const struct file_operations *get_chrdev_fops(unsigned major);

} // namespace ksim::detail
