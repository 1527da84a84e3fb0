// The module record and version magic, as the module build adds them to every module.
#include <linux/module.h>

extern "C" int init_module(void);
extern "C" void cleanup_module(void);

struct module __this_module = {MODULE_STATE_COMING, "vztdriver", init_module, cleanup_module, {0}};

MODULE_INFO(vermagic, VERMAGIC_STRING);
