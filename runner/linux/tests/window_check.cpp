// Starts a command under an X server, waits until it shows a top-level
// window with the given title, checks the window's size, asks it to close
// (WM_DELETE_WINDOW, as a window manager does) and expects the command to
// exit with status 0. With WINDOW_CHECK_READY set to a file pattern, the
// close waits until a file matches it (the app's sign-in is done, say).
//   window_check TITLE WIDTH HEIGHT COMMAND [ARGUMENTS...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

Window findTitled(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
      return window;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findTitled(display, children[i], title);
  if (children) XFree(children);
  return found;
}

// Exit status of the child, or -1 while it runs.
int reap(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, WNOHANG) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int fail(pid_t child, const char* message) {
  std::fprintf(stderr, "window_check: %s\n", message);
  kill(-child, SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(-child, SIGKILL);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: window_check TITLE WIDTH HEIGHT COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  Display* display = XOpenDisplay(nullptr);
  struct Closer {
    Display* d;
    ~Closer() {
      if (d) XCloseDisplay(d);
    }
  } closer{display};
  if (!display) {
    std::fprintf(stderr, "window_check: no X display\n");
    return 2;
  }

  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[4], argv + 4);
    std::perror("window_check: exec");
    _exit(127);
  }
  setpgid(child, child);

  // The first run may build the program: allow it time.
  const auto deadline = Clock::now() + std::chrono::minutes(30);
  Window window = 0;
  while (!window) {
    if (reap(child) >= 0) return fail(child, "the command ended before its window appeared");
    if (Clock::now() > deadline) return fail(child, "no window appeared");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    window = findTitled(display, DefaultRootWindow(display), title);
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  std::printf("window_check: \"%s\" shown, %d x %d\n", title.c_str(), attributes.width, attributes.height);
  if (attributes.width != width || attributes.height != height)
    return fail(child, "the window has another size");
  if (const char* ready = std::getenv("WINDOW_CHECK_READY")) {
    const auto readyDeadline = Clock::now() + std::chrono::minutes(3);
    for (;;) {
      glob_t found{};
      const bool matched = glob(ready, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
      globfree(&found);
      if (matched) break;
      if (reap(child) >= 0) return fail(child, "the command ended before it was ready");
      if (Clock::now() > readyDeadline) return fail(child, "the command did not get ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("window_check: ready (%s)\n", ready);
  }
  // Let the app finish its first frames before it is asked to close.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);

  const auto closeDeadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int status = reap(child);
    if (status >= 0) {
      std::printf("window_check: the command exited with status %d\n", status);
      return status == 0 ? 0 : 1;
    }
    if (Clock::now() > closeDeadline)
      return fail(child, "the command did not end after its window was closed");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
