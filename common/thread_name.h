#pragma once

#include <pthread.h>

namespace KELVORAN_Timestamp {

// Names the calling thread as `top -H`, gdb and /proc/<pid>/task/*/comm show it. The kernel keeps
// 15 bytes; a longer name is refused, so every name of ours is shorter.
inline void nameThisThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace KELVORAN_Timestamp
