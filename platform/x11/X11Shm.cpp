#include "platform/x11/X11Shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/x11/X11Context.h"

namespace vellora::x11::capture {

bool Segment::reserve(Display* d, std::size_t bytes) {
  if (size >= bytes) return true;
  release(d);
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  info.shmid = id;
  info.shmaddr = static_cast<char*>(address);
  info.readOnly = False;
  XErrorTrap trap(d);
  XShmAttach(d, &info);
  bool attached = trap.sync() == 0;
  // Gone as soon as both sides detach, also if the process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(address);
    info = {};
    return false;
  }
  size = bytes;
  return true;
}

void Segment::release(Display* d) {
  if (!size) return;
  XShmDetach(d, &info);
  XSync(d, False);
  shmdt(info.shmaddr);
  info = {};
  size = 0;
}

}  // namespace vellora::x11::capture
