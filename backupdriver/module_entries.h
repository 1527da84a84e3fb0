#pragma once

// Requests inside the module. The kernel calls into the module's code from outside it: a hooked
// queue's and a virtual device's make_request functions, and the completions of the module's
// bios. Each such entry is counted while it runs, so that the shutdown can wait, once the hooks
// are off the queues, until no request is inside before it frees what requests use.
void request_enters_module(void);
void request_leaves_module(void);
// Waits until every request counted in has left.
void wait_for_requests_inside_module(void);
