"""A step's own peak resident memory, for bench children: the kernel's high-water mark is lowered to the current
resident size before the step (Linux's /proc/self/clear_refs), so what opening or building the input took earlier
in the process does not hide the step's peak, as a difference of ru_maxrss would."""


def _status_bytes(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))


def start():
    """Lowers the peak to the resident size now and returns that size, in bytes."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return _status_bytes("VmRSS")


def peak():
    """The highest resident size, in bytes, since start() (or since the process began)."""
    return _status_bytes("VmHWM")
