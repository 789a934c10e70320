// The run along a line of cycles, as the simulator recorded it: the bytes the
// firmware sent above the line, the terminal's below it, the stops on it, and
// where the board stands now.  A click anywhere, while the board can go back,
// takes it there, as it was at that cycle.  A stretch with nothing in it that
// would take most of the line (the LFXO's second at start-up) is drawn short,
// and says so.
import { element } from './format.js';

// A gap wider than this share of the run is drawn at GAP_WIDTH of the line.
const LONG_GAP = 0.2, GAP_WIDTH = 0.06;

function printable(byte) {
    if (byte === 13) return '\\r';
    if (byte === 10) return '\\n';
    return byte >= 32 && byte < 127 ? String.fromCharCode(byte) : `\\x${byte.toString(16).padStart(2, '0')}`;
}

// Cycles to a place on the line (0 to 1) and back: linear, but for the long
// gaps, each drawn at GAP_WIDTH.
function makeScale(h) {
    const points = [...new Set([h.start, h.present, h.now, ...h.input.map((e) => e.at), ...h.output.map((e) => e.at),
        ...h.stops.map((e) => e.at)])].filter((c) => c >= h.start && c <= h.present).sort((a, b) => a - b);
    const span = Math.max(1, h.present - h.start);
    const pieces = [];   // [from, to, drawn width]
    for (let i = 1; i < points.length; i++) {
        const length = points[i] - points[i - 1];
        pieces.push({ from: points[i - 1], to: points[i], long: length > LONG_GAP * span, length });
    }
    const short = pieces.filter((p) => !p.long).reduce((s, p) => s + p.length, 0);
    const longCount = pieces.filter((p) => p.long).length;
    const room = Math.max(0, 1 - GAP_WIDTH * longCount);
    let x = 0;
    for (const p of pieces) {
        p.x = x;
        p.width = p.long ? GAP_WIDTH : (short > 0 ? room * p.length / short : 0);
        x += p.width;
    }
    const total = x || 1;
    const toX = (c) => {
        // The last piece that starts at or before c: the pieces run in order,
        // end to end, and there is one per mark.
        let lo = 0, hi = pieces.length;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (pieces[mid].from <= c) lo = mid + 1;
            else hi = mid;
        }
        const p = pieces[lo - 1];
        if (!p || c > p.to) return c <= h.start ? 0 : 1;
        return (p.x + (p.to > p.from ? p.width * (c - p.from) / (p.to - p.from) : 0)) / total;
    };
    const toCycle = (fraction) => {
        const at = fraction * total;
        const p = pieces.find((q) => at >= q.x && at <= q.x + q.width) ?? pieces[pieces.length - 1];
        if (!p) return h.start;
        return Math.round(p.from + (p.width > 0 ? (p.to - p.from) * (at - p.x) / p.width : 0));
    };
    return { toX, toCycle, gaps: pieces.filter((p) => p.long) };
}

export class TimelineView {
    constructor(host, go) {
        this.host = host;
        this.go = go;
    }

    update(state) {
        const h = state.history;
        if (state.notRecorded) { this.host.replaceChildren(element('p', 'timeline-off', state.notRecorded)); return; }
        if (!h?.recording) { this.host.replaceChildren(); return; }
        const scale = makeScale(h);
        const track = element('div', 'track');
        const place = (mark, at) => {
            mark.style.left = `${(100 * scale.toX(at)).toFixed(3)}%`;
            mark.dataset.cycle = String(at);
            track.append(mark);
        };
        for (const g of scale.gaps) {
            const gap = element('span', 'long-gap', '\u22ef');
            gap.style.left = `${(100 * scale.toX(g.from)).toFixed(3)}%`;
            gap.style.width = `${(100 * GAP_WIDTH).toFixed(3)}%`;
            gap.title = `${g.length} cycles with nothing on the line, drawn short`;
            track.append(gap);
        }
        for (const e of h.output) {
            const m = element('span', 'mark out');
            m.title = `the firmware sent '${printable(e.byte)}' at cycle ${e.at}`;
            place(m, e.at);
        }
        for (const e of h.input) {
            const m = element('span', 'mark in');
            m.title = `the terminal sent '${printable(e.byte)}' at cycle ${e.at}`;
            place(m, e.at);
        }
        for (const e of h.stops) {
            const m = element('span', 'mark stop');
            m.title = `stopped (${e.why}) at cycle ${e.at}`;
            place(m, e.at);
        }
        const now = element('span', 'now');
        now.title = `the board is at cycle ${h.now}`;
        place(now, h.now);
        track.classList.toggle('off', !state.canGoBack);
        track.addEventListener('click', (event) => {
            if (!state.canGoBack) return;
            const mark = event.target.closest('[data-cycle]');
            const box = track.getBoundingClientRect();
            const cycle = mark ? Number(mark.dataset.cycle) : scale.toCycle((event.clientX - box.left) / box.width);
            this.go(cycle);
        });
        const past = h.now < h.present;
        const words = element('p', 'timeline-words',
            `cycle ${h.now} of ${h.start} to ${h.present}` + (past
                ? ' \u2014 back in the recorded history: running or stepping goes forward through it, then on from the present'
                : ' \u2014 the present'));
        this.host.dataset.past = String(past);
        this.host.replaceChildren(track, words);
    }
}
