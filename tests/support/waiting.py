"""Waiting on a condition with a deadline, shared by the cross-process tests."""
import time


def wait_for(what, find, patience, interval=0.25):
    """Polls `find` until it returns something and returns that; fails naming `what` after `patience` seconds."""
    deadline = time.monotonic() + patience
    while True:
        found = find()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f'gave up after {patience} s waiting for {what}')
        time.sleep(interval)
