#pragma once

// The module's load and unload.
int vzt_init(void);
void vzt_exit(void);
