#pragma once

// Publishing a freshly built object to readers that take no lock. The writer fills the object in
// and then stores the pointer with rcu_assign_pointer; a reader that loads the pointer with
// rcu_dereference sees the object as it was filled in. Nothing here waits for readers: an object
// published this way must stay allocated for as long as a reader may hold its pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
