#pragma once

// The virtual block devices that serve each session's frozen image.
#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
