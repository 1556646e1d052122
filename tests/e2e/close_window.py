# Closes a run's window as the desktop's close button does: the window gets WM_DELETE_WINDOW and
# the program ends as it does when its user closes it. For runs that go on until closed (the model
# viewer): the test closes the window once the run has done what it checks, instead of waiting
# for the run's --timeout. The window is the one whose program's command line holds PART; with a
# LOG and TEXT, it is closed once LOG holds TEXT (the run's last awaited line). It waits at most
# SECONDS for both, and exits non-zero when it closed nothing.
#   python3 close_window.py SECONDS PART [LOG TEXT]
import ctypes
import subprocess
import sys
import time


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def windows_of(part):
    """The visible windows whose program's command line holds `part`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True, text=True)
    windows = []
    for window in found.stdout.split():
        pid = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True, text=True).stdout.strip()
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if part.encode() in f.read():
                    windows.append(int(window))
        except OSError:
            pass
    return windows


def holds(log, text):
    try:
        with open(log, "rb") as f:
            return text.encode() in f.read()
    except OSError:
        return False


def send_delete(windows):
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    for window in windows:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)
    return True


seconds, part = float(sys.argv[1]), sys.argv[2]
log, text = (sys.argv[3], sys.argv[4]) if len(sys.argv) > 4 else (None, None)
deadline = time.time() + seconds
while time.time() < deadline:
    windows = windows_of(part)
    if windows and (log is None or holds(log, text)):
        sys.exit(0 if send_delete(windows) else 1)
    time.sleep(0.2)
print("close_window: no window of a program with %s%s" % (part, "" if log is None else " after " + text), file=sys.stderr)
sys.exit(1)
