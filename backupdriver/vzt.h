#pragma once

// The module's short name: the prefix of every kernel log line and of the virtual devices' names.
#define VZT_NAME "vzt"
