// Screen capture from the X server. Displays are the RandR monitors (the root
// window when there are none), windows and their owners come from the same
// scan as the window list, and a picture is composed from the top-level
// windows' own pixmaps (XComposite), bottom to top with XRender, so that a
// window the filter leaves out never shows, not even where it covers
// others. All queries run on one capture thread with its own X connection,
// which asks once for automatic redirection of the top-level windows (the
// server keeps drawing the screen; it ends with the connection); completions
// run there too, never on the caller's. A content query hands part of its
// work to one more thread with a connection of its own and waits for it. Display queries and
// preflightAccess are synchronous and safe from any thread. Failures carry
// the reason as text. Beside it: X11CaptureLayers (which windows a picture
// holds), X11CaptureCompose (drawing them), X11CaptureScale (reducing the
// pixels), X11CaptureCursor, X11CaptureWorker and X11Shm (the capture
// thread's connection and shared memory), X11Monitors (the displays).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ScreenCapture.h"
#include "platform/x11/X11Monitors.h"

namespace vellora::x11 {

class X11Context;
class X11WindowServer;
class X11Workspace;

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(X11Context& context);
  // Finishes the queries already asked for, then stops the capture thread.
  ~X11ScreenCapture() override;
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  void shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) override;
  void captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                    std::function<void(CaptureResult<Picture>)> done) override;
  // One pixel per point on X11.
  double pointPixelScale(const ContentFilter& filter) override;
  Rect displayBounds(std::uint32_t displayID) override;
  std::uint32_t mainDisplayID() override;
  // The X server can be reached, offers XComposite, and lets us read a pixel
  // of the root window. Asked once per thread's X connection.
  bool preflightAccess() override;

  // The display id of the root window when the server has no monitors.
  static constexpr std::uint32_t rootDisplayID = rootMonitorID;

  // Reduces (or copies) premultiplied BGRA pixels to width x height by
  // averaging the area each output pixel covers, so thin strokes of text
  // keep their weight instead of dropping out. Pure; any thread.
  static Picture scaled(const Picture& source, int width, int height);

 private:
  struct Worker;
  struct Side;
  void post(std::function<void(Worker&)> job);
  void work();
  CaptureResult<ShareableContent> contentOn(Worker& worker);
  // A display picture: the chosen windows' pixmaps over the wallpaper, or
  // the screen itself when no window in the area is to be left out.
  static CaptureResult<Picture> captureDisplay(Worker& worker, const ContentFilter& filter,
                                               const CaptureConfiguration& config);
  // One window on a clear background, with its own alpha where its visual
  // has one.
  static CaptureResult<Picture> captureWindow(Worker& worker, X11WindowServer& windows, const ContentFilter& filter,
                                              const CaptureConfiguration& config);

  X11Context& context_;
  std::unique_ptr<X11WindowServer> windows_;
  std::unique_ptr<X11Workspace> workspace_;
  // The applications of a content query are gathered here while the
  // capture thread scans the windows.
  std::unique_ptr<Side> side_;

  // Once the process exits, the X libraries' own destructors run while
  // this thread may still be inside one of them: exit waits for the job in
  // hand, and no later one starts.
  static void quiesceAll();

  std::mutex lock_;  // guards the job queue, the flags and `working_`
  std::condition_variable ready_;
  std::condition_variable idle_;  // a job ended
  std::deque<std::function<void(Worker&)>> jobs_;
  bool stopping_ = false;
  bool exiting_ = false;  // the process is exiting: no job starts
  bool working_ = false;  // a job is in hand
  std::thread thread_;    // started with the first query
};

}  // namespace vellora::x11
