/* A stand-in notification area for the tests, on an X display: it owns the
 * system tray selection, docks the icon windows that ask (reparents and maps
 * them into its own window) and, on a command on its standard input, clicks
 * the docked icon through XTest as a user would:
 *   "right"  a right button press and release,
 *   "double" two left clicks in a row,
 *   "left"   one left click.
 * It reports on its standard output: "ready", "docked 0x<window>", "gone"
 * (the icon window was destroyed or taken back) and "clicked". It ends when its input
 * ends. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void Say(const char* what) {
  printf("%s\n", what);
  fflush(stdout);
}

/* An icon window may go away at any time; requests on it then fail harmlessly. */
static int IgnoreErrors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static void Click(Display* d, Window icon, unsigned button, int times) {
  int x = 0, y = 0;
  Window child;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, icon, &attributes)) {
    Say("no icon");
    return;
  }
  XTranslateCoordinates(d, icon, DefaultRootWindow(d), attributes.width / 2, attributes.height / 2,
                        &x, &y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
  XSync(d, False);
  Say("clicked");
}

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 2;
  XSetErrorHandler(IgnoreErrors);
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Window tray = XCreateSimpleWindow(d, root, 100, 100, 200, 40, 0, 0, 0xc0c0c0);
  XSelectInput(d, tray, SubstructureNotifyMask);
  XMapWindow(d, tray);
  char name[32];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(d, name, False);
  Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(d, selection, tray, CurrentTime);
  if (XGetSelectionOwner(d, selection) != tray) return 3;
  XEvent announce;
  memset(&announce, 0, sizeof announce);
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = XInternAtom(d, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = (long)selection;
  announce.xclient.data.l[2] = (long)tray;
  XSendEvent(d, root, False, StructureNotifyMask, &announce);
  XSync(d, False);
  Say("ready");

  Window icon = 0;
  struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) {
        icon = (Window)e.xclient.data.l[2];
        XReparentWindow(d, icon, tray, 10, 8);
        XMapRaised(d, icon);
        XSync(d, False);
        printf("docked 0x%lx\n", (unsigned long)icon);
        fflush(stdout);
      } else if (icon != 0 && ((e.type == DestroyNotify && e.xdestroywindow.window == icon) ||
                               (e.type == UnmapNotify && e.xunmap.window == icon))) {
        icon = 0;
        Say("gone");
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (XPending(d)) continue; /* what happened to the icon first */
    if (fds[1].revents) {
      char line[64];
      if (fgets(line, sizeof line, stdin) == NULL) break;
      if (icon == 0) {
        Say("no icon");
      } else if (strncmp(line, "right", 5) == 0) {
        Click(d, icon, 3, 1);
      } else if (strncmp(line, "double", 6) == 0) {
        Click(d, icon, 1, 2);
      } else if (strncmp(line, "left", 4) == 0) {
        Click(d, icon, 1, 1);
      }
    }
  }
  XCloseDisplay(d);
  return 0;
}
