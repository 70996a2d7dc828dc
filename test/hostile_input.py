#!/usr/bin/env python3
"""Feeds the game hostile input and checks it ends cleanly in bounded memory.

Usage: hostile_input.py LAUNCH GAME CASE PEAK_RSS_KIB

GAME is the real game linked with the fake clock, so its pauses take no time
(for the calendar-over case, the variant whose calendar is over at start).
It is started through LAUNCH (launch.cpp), a small process, so that its peak
RSS is its own and not inherited from this interpreter across fork and exec.

The unreadable-input cases give the game a standard input that fails instead
of ending (closed, write-only, a directory, a connection reset after some
answers), or one that is non-blocking with nothing to read until later; each
must end or be played without a busy loop.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from e2e import ASK_NAME, BANNER, DAY, ENDING, PROMPT, STORY, confirmation, naming, report

MIB = 1 << 20


def huge(prefix, fill, suffix=b""):
    """64 MiB of `fill` between `prefix` and `suffix`, as chunks to write."""
    return [prefix] + [fill * MIB] * 64 + [suffix]


START = BANNER + STORY
PLAYED = DAY + ENDING

IAC, WILL, WONT, DO, DONT = 255, 251, 252, 253, 254
TELNET_REQUESTS = bytes(byte for verb in (WILL, WONT, DO, DONT) for option in range(256)
                        for byte in (IAC, verb, option))

def telnet(verb, option):
    """A telnet command as the output is compared: each byte a character of
    the same number."""
    return chr(IAC) + chr(verb) + chr(option)


# The game's answers to TELNET_REQUESTS: at the first, its request for
# binary (option 0), which the client's offer then answers; the refusals of
# the other offers (WILL: DONT); the acknowledgement of binary turned off;
# the refusals of the requests (DO: WONT), binary from the game included.
# Sent again, they are answered no more, but for the timing mark (6).
TELNET_ANSWERS = (telnet(DO, 0) + "".join(telnet(DONT, option) for option in range(1, 256))
                  + telnet(DONT, 0) + "".join(telnet(WONT, option) for option in range(256)))
TELNET_REQUESTS_SENT = 4096

# case: (input chunks, stdout ("file", "/dev/full" or "closed"), exit status,
#        expected output, None to leave it unchecked, or the number of bytes
#        it must hold, its text unchecked past the name prompt)
CASES = {
    # Input ends inside the name word, so no question follows.
    "name-word": (huge(b"", b"N"), "file", 1, START + ASK_NAME),
    # A word at the day prompt reads as 0 without being read at all.
    "day-word": (huge(b"Merlin y ", b"x"), "file", 0, START + naming("Merlin") + PLAYED),
    # Too large for a number: the prompt asks again, and input ends there.
    "day-digits": (huge(b"Merlin y ", b"1", b"\n"), "file", 1,
                   START + naming("Merlin") + DAY + PROMPT),
    "blank-lines": (huge(b"", b"\n"), "file", 1, START + ASK_NAME),
    # The day prompt takes 0 alone: the menu's other actions and a negative
    # number only bring the prompt again, within the same day.
    "day-other-numbers": ([b"Merlin y 6 -1 0\n"], "file", 0,
                          START + naming("Merlin") + DAY + PROMPT * 2 + ENDING),
    # A NUL byte is a control character and 0xFF no part of UTF-8: both are
    # left out of the name, and neither is a blank. A byte 0xFF reaches the
    # game only doubled, as telnet sends it.
    "nul-byte": ([b"Mer\x00lin y 0\n"], "file", 0, START + naming("Merlin") + PLAYED),
    "ff-bytes": ([b"\xff\xff\xfeM\xff\xff y 0\n"], "file", 0, START + naming("M") + PLAYED),
    # What a telnet client sends on Ctrl-C (Interrupt Process, Do
    # Timing-Mark) before the rest of the line: no part of the name, and the
    # client, which waits for the timing mark, is told the game will not.
    "telnet-interrupt": ([b"\xff\xf4\xff\xfd\x06lin y 0\r\n"], "file", 0,
                         START + ASK_NAME + telnet(DO, 0) + telnet(WONT, 6) + confirmation("lin")
                         + PLAYED),
    # A subnegotiation that never ends takes the rest of the input, in
    # bounded memory.
    "telnet-endless-subnegotiation": (huge(b"Merlin y \xff\xfa\x18", b"x"), "file", 1,
                                      START + ASK_NAME + telnet(DO, 0) + confirmation("Merlin")
                                      + DAY),
    # Every option offered, refused, asked for and turned down, over and
    # over: each answer goes out once in the whole run, but the timing
    # mark's, once for each request.
    "telnet-requests-flood": ([TELNET_REQUESTS] * TELNET_REQUESTS_SENT + [b"Merlin y 0\n"],
                              "file", 0,
                              START + ASK_NAME + TELNET_ANSWERS
                              + telnet(WONT, 6) * (TELNET_REQUESTS_SENT - 1)
                              + confirmation("Merlin") + PLAYED),
    "bytes-at-day-prompt": ([b"Merlin y \x00\xff\n"], "file", 0,
                            START + naming("Merlin") + PLAYED),
    # The escape and bell characters are left out, so what is left of the
    # sequences is shown as plain text; the game goes on as usual.
    "escape-sequences": ([b"\x1b[2J\x1b[31mRed\x1b[0m\x07 y 0\n"], "file", 0,
                         START + naming("[2J[31mRed[0m") + PLAYED),
    # Output that cannot be written ends the run with status 2 and no word
    # on standard error.
    "stdout-full": ([b"Merlin y 0\n"], "/dev/full", 2, None),
    # Names turned down without end, each answered with two prompts: the
    # game writes its bound of 1 MiB and ends as when its output fails.
    "word-flood": ([b"Merlin n " * (2 * MIB // 9)], "file", 2, MIB),
    "stdout-closed": ([b"Merlin y 0\n"], "closed", 2, None),
    # Run against the game whose calendar is over before the first day: the
    # day loop ends at once, with no menu, prompt or closing line.
    "calendar-over": ([b"Merlin y 0\n"], "file", 0, START + naming("Merlin")),
}

# Far more than any run writes, yet far less than the huge inputs: output
# must not grow with the input.
MAX_OUTPUT = 64 * 1024


# Standard input that fails at once ends the run at the name prompt.
FAILED_AT_NAME = START + ASK_NAME
# While the game waits for late input it must sleep: a busy loop would burn
# about as much processor time as the wait lasts.
LATE_SECONDS = 1.5
WAITING_CPU_SECONDS = 0.25
WAIT_SECONDS = 10.0


def wait_for_output(path, text):
    """Waits until the game's output ends with `text`, for a while at most."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        with open(path, "rb") as output:
            if output.read().endswith(text.encode()):
                return
        time.sleep(0.02)


def closed_input(game, directory):
    """Standard input closed, as `<&-` leaves it: every read fails (EBADF).
    It is closed in the game's own process, so that nothing else takes the
    free descriptor 0."""
    return ["/bin/sh", "-c", 'exec "$0" <&-', game], subprocess.DEVNULL, None


def write_only_input(game, directory):
    """Opened for writing only, as nohup leaves a terminal: EBADF."""
    return [game], os.open(os.path.join(directory, "input"), os.O_WRONLY | os.O_CREAT), None


def directory_input(game, directory):
    """A directory: EISDIR."""
    return [game], os.open(directory, os.O_RDONLY | os.O_DIRECTORY), None


def late_input(chunks):
    """A non-blocking pipe with nothing in it yet; `chunks` come later, each
    after its pause. The descriptor's flags must be as they were at the end."""
    def make(game, directory):
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)

        def feed(output_path):
            for pause, chunk in chunks:
                time.sleep(pause)
                os.write(write_end, chunk)
            os.close(write_end)

        def check():
            blocking = os.get_blocking(read_end)
            os.close(read_end)
            return ["the game changed the input's flags"] if blocking else []
        return [game], read_end, (feed, check)
    return make


def reset_input(typed, prompt):
    """A connection whose client sends `typed`, waits for `prompt`, then
    resets the connection, so the game's next read fails (ECONNRESET)."""
    def make(game, directory):
        with socket.create_server(("127.0.0.1", 0)) as server:
            client = socket.create_connection(server.getsockname())
            connection, _ = server.accept()

        def feed(output_path):
            client.sendall(typed)
            wait_for_output(output_path, prompt)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()

        def check():
            connection.close()
            return []
        return [game], connection, (feed, check)
    return make


# case: (how standard input is made, exit status, expected output, least
#        seconds the run must take)
UNREADABLE = {
    "stdin-closed": (closed_input, 1, FAILED_AT_NAME, 0),
    "stdin-write-only": (write_only_input, 1, FAILED_AT_NAME, 0),
    "stdin-directory": (directory_input, 1, FAILED_AT_NAME, 0),
    # Nothing to read for a while, then a whole game in two parts.
    "stdin-nonblocking-late-game": (
        late_input([(LATE_SECONDS, b"Merlin "), (0.2, b"y 0\n")]), 0,
        START + naming("Merlin") + PLAYED, LATE_SECONDS),
    # An answer broken off, as the next read shows: the bytes after its first
    # byte stay for the next name (which they do not make), although the read
    # that came with them is over.
    "stdin-nonblocking-split-answer": (
        late_input([(0.2, b"Merlin \xf0\x9f\x90"), (0.3, b" Nimue y 0\n")]), 0,
        START + naming("Merlin") + ASK_NAME + naming("Nimue") + PLAYED, 0.4),
    # The client resets the connection while the game waits for an answer.
    "stdin-reset-at-confirmation": (
        reset_input(b"Merlin ", confirmation("Merlin")), 1, START + naming("Merlin"), 0),
    "stdin-reset-at-day-prompt": (
        reset_input(b"Merlin y ", PROMPT), 1, START + naming("Merlin") + DAY, 0),
    # The reset comes right after an answer with no blank after it: the
    # answer may be cut short, so it counts for nothing and the run ends with
    # nothing more written, as at the end of input with no answer.
    "stdin-reset-after-unended-name": (
        reset_input(b"Merlin", ASK_NAME), 1, START + ASK_NAME, 0),
    "stdin-reset-after-unended-confirmation": (
        reset_input(b"Merlin y", confirmation("Merlin")), 1, START + naming("Merlin"), 0),
    "stdin-reset-after-unended-number": (
        reset_input(b"Merlin y 0", PROMPT), 1, START + naming("Merlin") + DAY, 0),
}


def unreadable(launch, game, case, peak_limit_kib):
    make, status, expected, least_seconds = UNREADABLE[case]
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        output_path = os.path.join(directory, "output")
        report_path = os.path.join(directory, "report")
        command, stdin, talk = make(game, directory)
        with open(output_path, "wb") as output, tempfile.TemporaryFile() as errors:
            # A session of its own, so that a game that never ends is killed
            # with its launcher instead of going on alone.
            run = subprocess.Popen([launch, report_path] + command, stdin=stdin,
                                   stdout=output, stderr=errors, start_new_session=True)
            if isinstance(stdin, int) and stdin >= 0 and talk is None:
                os.close(stdin)
            if talk is not None:
                feed, check = talk
                feed(output_path)
            try:
                run.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
                failures.append("the game did not end")
            if talk is not None:
                failures += check()
            errors.seek(0)
            error_text = errors.read()
        with open(output_path, "rb") as output:
            written = output.read(MAX_OUTPUT + 1)
        # A launcher killed with its game leaves no report.
        wall_ns, user_us, system_us, peak_kib = 0, 0, 0, 0
        if os.path.exists(report_path):
            with open(report_path, encoding="ascii") as launched:
                wall_ns, user_us, system_us, peak_kib = map(int, launched.read().split()[:4])
    cpu_seconds = (user_us + system_us) / 1e6
    wall_seconds = wall_ns / 1e9
    if run.returncode != status:
        failures.append(f"exit status {run.returncode}, expected {status}")
    if error_text:
        failures.append(f"standard error not empty: {error_text[:2000]!r}")
    if len(written) > MAX_OUTPUT:
        failures.append(f"wrote more than {MAX_OUTPUT} bytes")
    elif written != expected.encode("latin-1"):
        failures.append(f"output differs:\n--- expected\n{expected!r}\n--- got\n{written!r}")
    if wall_seconds < least_seconds:
        failures.append(f"ended after {wall_seconds:.3f} s, before its input came")
    if cpu_seconds > WAITING_CPU_SECONDS:
        failures.append(f"used {cpu_seconds:.3f} s of processor time")
    if peak_kib > peak_limit_kib:
        failures.append(f"peak RSS {peak_kib} KiB, more than {peak_limit_kib} KiB")
    return report(f"{case}: exit status {run.returncode}, {wall_seconds:.3f} s, "
                  f"CPU {cpu_seconds:.3f} s, peak RSS {peak_kib} KiB", failures)


def main():
    launch, game, case, peak_limit_kib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if case in UNREADABLE:
        return unreadable(launch, game, case, peak_limit_kib)
    chunks, stdout, status, expected = CASES[case]
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        input_path = os.path.join(directory, "input")
        output_path = os.path.join(directory, "output")
        report_path = os.path.join(directory, "report")
        with open(input_path, "wb") as typed:
            for chunk in chunks:
                typed.write(chunk)
        with open(input_path, "rb") as typed, \
                open("/dev/full" if stdout == "/dev/full" else output_path, "wb") as output:
            command = [game]
            if stdout == "closed":
                # Closed in the game's own process, so that the launcher's
                # report cannot take the free descriptor 1.
                command = ["/bin/sh", "-c", 'exec "$0" >&-', game]
            run = subprocess.run(
                [launch, report_path] + command,
                stdin=typed, stdout=output, stderr=subprocess.PIPE, timeout=60, check=False)
        if not os.path.exists(output_path):
            open(output_path, "wb").close()
        most = expected if isinstance(expected, int) else MAX_OUTPUT
        with open(output_path, "rb") as output:
            written = output.read(most + 1)
        with open(report_path, encoding="ascii") as launched:
            # wall_ns user_us system_us child_maxrss_kib launcher_maxrss_kib status
            peak_kib = int(launched.read().split()[3])

    if run.returncode != status:
        failures.append(f"exit status {run.returncode}, expected {status}")
    if run.stderr:
        failures.append(f"standard error not empty: {run.stderr[:2000]!r}")
    if len(written) > most:
        failures.append(f"wrote more than {most} bytes")
    elif isinstance(expected, int):
        if len(written) != expected or not written.startswith((START + ASK_NAME).encode()):
            failures.append(f"wrote {len(written)} bytes, not {expected} from the start on")
    elif expected is not None and written != expected.encode("latin-1"):
        failures.append(f"output differs:\n--- expected\n{expected!r}\n--- got\n{written!r}")
    if peak_kib > peak_limit_kib:
        failures.append(f"peak RSS {peak_kib} KiB, more than {peak_limit_kib} KiB")
    return report(f"{case}: exit status {run.returncode}, peak RSS {peak_kib} KiB", failures)


if __name__ == "__main__":
    sys.exit(main())
