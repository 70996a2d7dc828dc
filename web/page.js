// The game as plain lines of text: the page shows what the game writes as
// it arrives, which the game paces itself, and sends what the player types
// a line at a time, on Enter, as a terminal in canonical mode does. Screen
// readers hear each of the game's lines once, whole, from a log of its own.
"use strict";

(function () {
    const screen = document.getElementById("screen");
    const log = document.getElementById("log");
    const form = document.getElementById("answer");
    const field = document.getElementById("field");
    const leave = document.getElementById("leave");
    const status = document.getElementById("status");
    const shown = screen.appendChild(document.createTextNode(""));
    // The game's prompts end in ">", and the game then waits: a line ending
    // so that stays quiet this long is announced before its end.
    const PROMPT_QUIET_MS = 250;

    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(scheme + "//" + location.host + "/");
    socket.binaryType = "arraybuffer";
    // A letter may arrive split over messages.
    const decoder = new TextDecoder("utf-8");
    const encoder = new TextEncoder();

    // The game's text since the last line announced.
    let unannounced = "";
    let promptTimer = 0;
    let open = false;

    function announce(line) {
        if (line.trim() !== "") {
            const entry = document.createElement("p");
            entry.textContent = line;
            log.appendChild(entry);
        }
    }

    function announcePending() {
        clearTimeout(promptTimer);
        announce(unannounced);
        unannounced = "";
    }

    // The latest line, the field and the status below it stay in view,
    // above an on-screen keyboard too.
    function keepInView() {
        status.scrollIntoView({ block: "nearest" });
    }

    function show(text) {
        shown.appendData(text);
        keepInView();
    }

    function fromGame(text) {
        show(text);
        const lines = (unannounced + text).split("\n");
        unannounced = lines.pop();
        lines.forEach(announce);
        clearTimeout(promptTimer);
        if (unannounced.endsWith(">")) {
            promptTimer = setTimeout(announcePending, PROMPT_QUIET_MS);
        }
    }

    function end() {
        if (!open && field.disabled) {
            return;
        }
        open = false;
        fromGame(decoder.decode());
        announcePending();
        field.disabled = true;
        for (const button of form.querySelectorAll("button")) {
            button.disabled = true;
        }
        status.textContent = "The game has ended.";
    }

    socket.addEventListener("open", function () {
        open = true;
        status.textContent = "Playing.";
    });
    socket.addEventListener("message", function (event) {
        fromGame(decoder.decode(new Uint8Array(event.data), { stream: true }));
    });
    socket.addEventListener("close", end);

    // What is typed, shown after the prompt as a terminal echoes it.
    function send(text) {
        if (open) {
            announcePending();
            show(text);
            socket.send(encoder.encode(text));
        }
    }

    // Ending input, as Ctrl-D on an empty line of a terminal does.
    function endInput() {
        if (open) {
            announcePending();
            socket.close();
        }
    }

    // Backspace takes back a whole letter, an accent written as a mark of
    // its own included, where the browser would take back the mark alone.
    const letters = new Intl.Segmenter(undefined, { granularity: "grapheme" });
    function eraseLetter() {
        const caret = field.selectionStart;
        if (caret === null || caret !== field.selectionEnd || caret === 0) {
            return false;
        }
        const before = field.value.slice(0, caret);
        let last = 0;
        for (const segment of letters.segment(before)) {
            last = segment.index;
        }
        field.setRangeText("", last, caret, "end");
        return true;
    }

    form.addEventListener("submit", function (event) {
        event.preventDefault();
        send(field.value + "\n");
        field.value = "";
    });
    leave.addEventListener("click", endInput);
    field.addEventListener("keydown", function (event) {
        if (event.altKey || event.metaKey || event.isComposing) {
            return;
        }
        if (event.key === "Backspace" && !event.ctrlKey) {
            if (eraseLetter()) {
                event.preventDefault();
            }
            return;
        }
        if (!event.ctrlKey) {
            return;
        }
        const key = event.key.toLowerCase();
        if (key === "d") {
            // Ctrl-D sends what is typed without ending the line, and ends
            // input on an empty one.
            event.preventDefault();
            if (field.value === "") {
                endInput();
            } else {
                send(field.value);
                field.value = "";
            }
        } else if (key === "u") {
            event.preventDefault();
            field.value = "";
        }
    });
    window.visualViewport?.addEventListener("resize", keepInView);
    field.focus();
}());
