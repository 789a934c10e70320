'use strict';
// The run's recorded history as the page shows it: gdb's `monitor timeline`
// (the simulator's answer: where the history starts, the present, where the
// board stands, the bytes on the line and the stops, each with its cycle),
// read into plain data.  The moves back themselves are gdb's: reverse-next,
// and reverse-continue with a watchpoint; the timeline's click is `monitor
// goto`.

// "timeline recording=on start=0 present=19192606 now=19000143", then lines
// "in CYCLE HEX", "out CYCLE HEX", "stop CYCLE WORDS".
function parseTimeline(text) {
    const lines = String(text).split('\n').map((l) => l.trim()).filter(Boolean);
    const head = lines.find((l) => l.startsWith('timeline '));
    if (!head) return { recording: false };
    const fields = Object.fromEntries(head.slice('timeline '.length).split(/\s+/).map((f) => f.split('=')));
    if (fields.recording !== 'on') return { recording: false };
    const number = (s) => {
        const n = Number(s);
        return Number.isSafeInteger(n) && n >= 0 ? n : null;
    };
    const history = {
        recording: true,
        start: number(fields.start) ?? 0, present: number(fields.present) ?? 0, now: number(fields.now) ?? 0,
        input: [], output: [], stops: [],
    };
    for (const line of lines) {
        const m = /^(in|out|stop) (\d+) (.+)$/.exec(line);
        if (!m) continue;
        const at = number(m[2]);
        if (at === null) continue;
        if (m[1] === 'stop') {
            history.stops.push({ at, why: m[3] });
        } else {
            const byte = Number.parseInt(m[3], 16);
            if (!Number.isInteger(byte) || byte < 0 || byte > 255) continue;
            history[m[1] === 'in' ? 'input' : 'output'].push({ at, byte });
        }
    }
    return history;
}

async function readTimeline(gdb) {
    return parseTimeline(await gdb.monitor('timeline'));
}

module.exports = { parseTimeline, readTimeline };
