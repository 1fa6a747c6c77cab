"""What the ONVIF tests that run clients in a network namespace of their own
share: which namespace this process is in, and an interactive client's session."""
import os
import subprocess
import time


def network_namespace():
    """This process's network namespace (its inode): another after `unshare -n`."""
    return os.stat("/proc/self/ns/net").st_ino


def interactive_session(command, lines, pause=0.3, timeout=20):
    """What an interactive client printed, each line of input given after a pause."""
    client = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in lines:
            time.sleep(pause)
            client.stdin.write(line + "\n")
            client.stdin.flush()
    except BrokenPipeError:
        pass  # it ended before reading them all: what it printed says why
    try:
        output, _ = client.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        client.kill()
        output, _ = client.communicate()
    return output
