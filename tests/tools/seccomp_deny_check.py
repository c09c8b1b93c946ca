# Run under `seccomp-deny --errno ENOSPC epoll_ctl:ARG1=1,ARG2>=8`: only adding descriptors 8
# and up fails, with ENOSPC; adding a lower one and modifying a high one still work.
import errno
import os
import select

ep = select.epoll()
r, w = os.pipe()
low, high = os.dup2(r, 7), os.dup2(r, 40)
ep.register(low, select.EPOLLIN)
try:
    ep.register(high, select.EPOLLIN)
    raise SystemExit("adding fd 40 was not refused")
except OSError as e:
    assert e.errno == errno.ENOSPC, e
try:
    ep.modify(high, select.EPOLLIN)  # MOD passes the filter; the kernel knows no such entry
    raise SystemExit("modifying an unregistered fd succeeded")
except OSError as e:
    assert e.errno == errno.ENOENT, e
ep.modify(low, select.EPOLLOUT)
print("ok")
