// The game in a terminal: the page shows what the game writes and, as a
// terminal in canonical mode does, echoes and edits what the player types
// and sends it a line at a time, on Enter.
"use strict";

(function () {
    const ESC = "\x1b";
    const status = document.getElementById("status");
    const term = new XTerm.Terminal({ convertEol: true, cols: 100, rows: 30 });
    // Tests read what the page shows from here.
    window.term = term;
    term.open(document.getElementById("terminal"));
    term.focus();

    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(scheme + "//" + location.host + "/");
    socket.binaryType = "arraybuffer";
    // A letter may arrive split over messages.
    const decoder = new TextDecoder("utf-8");
    const encoder = new TextEncoder();
    const letters = new Intl.Segmenter(undefined, { granularity: "grapheme" });

    // The line typed so far, and whether the cursor position saved where it
    // began still holds: the game's output moves it.
    let line = "";
    let lineStartSaved = false;
    let open = false;

    socket.addEventListener("open", function () {
        open = true;
        status.textContent = "Playing.";
    });
    socket.addEventListener("message", function (event) {
        term.write(decoder.decode(new Uint8Array(event.data), { stream: true }));
        lineStartSaved = false;
    });
    socket.addEventListener("close", function () {
        open = false;
        term.write(decoder.decode());
        status.textContent = "The game has ended.";
        term.blur();
    });

    function echo(text) {
        if (!lineStartSaved) {
            term.write(ESC + "7");
            lineStartSaved = true;
        }
        term.write(text);
    }

    // The line shown again from where it began, after an edit. If the
    // game wrote since, the line is shown anew on a line of its own.
    function redraw() {
        if (lineStartSaved) {
            term.write(ESC + "8" + ESC + "[J");
        } else {
            term.write("\n");
        }
        lineStartSaved = false;
        echo(line);
    }

    function send(text) {
        if (open && text.length > 0) {
            socket.send(encoder.encode(text));
        }
    }

    function lastLetterRemoved(text) {
        let last = 0;
        for (const segment of letters.segment(text)) {
            last = segment.index;
        }
        return text.slice(0, last);
    }

    function type(key) {
        if (key === "\r" || key === "\n") {
            send(line + "\n");
            line = "";
            term.write("\n");
            lineStartSaved = false;
        } else if (key === "\x7f" || key === "\b") {
            if (line.length > 0) {
                line = lastLetterRemoved(line);
                redraw();
            }
        } else if (key === "\x15") {
            if (line.length > 0) {
                line = "";
                redraw();
            }
        } else if (key === "\x04") {
            // Ctrl-D ends input on an empty line; otherwise it sends what is
            // typed without ending the line.
            if (line.length === 0) {
                socket.close();
            } else {
                send(line);
                line = "";
                lineStartSaved = false;
            }
        } else if (key >= " " && key !== "\x7f" && !(key >= "\x80" && key <= "\x9f")) {
            line += key;
            echo(key);
        }
    }

    term.on("data", function (data) {
        if (!open) {
            return;
        }
        // Keys that send a sequence (arrows, function keys) have no place in
        // a line; everything else is taken character by character.
        if (data.startsWith(ESC)) {
            return;
        }
        for (const key of data) {
            type(key);
        }
    });
}());
