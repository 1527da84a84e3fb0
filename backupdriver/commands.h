#pragma once

// What the control device's commands do with the sessions: start, stop, and the queries.
#include "vztdriver.h"

struct cow_session;

// Runs with workLock held by the caller.
struct cow_session *ioctl_start_vzt_session(struct snap_shot_request *ssr);
int ioctl_stop_vzt_session(struct snap_shot_request *ssr);
int ioctl_get_vzt_device(struct snap_shot_request *ssr);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_get_session_list(struct session_list *ls, int size);
int ioctl_get_session_list_count(void);
void ioctl_get_version(struct version_info *vi);
int ioctl_list_locks(void);
