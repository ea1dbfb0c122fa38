// Owning XCB replies and a reader that drops the error that may come
// instead of a reply. For code that pipelines many queries on the Xlib
// connection's XCB side, in any thread that owns that connection.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace vellora::x11::xcbr {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

template <typename R, typename Cookie>
Reply<R> answer(R* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  R* reply = read(c, cookie, &error);
  std::free(error);
  return Reply<R>(reply);
}

}  // namespace vellora::x11::xcbr
