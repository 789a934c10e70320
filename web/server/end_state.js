'use strict';
// The firmware's end, as the simulator's `monitor end` gives it: key=value
// lines, one a fact (`end=halted`, `pc=0x00000326`, `where=main+62`,
// `cycles=...`, `message=halted in an endless loop at ...`), `end=none` when
// the last stop was no end.  The page tells the end by its `end=` name, and
// shows its own sentence, which a person reads at a glance, with the
// simulator's `message` whole after it: the simulator's wording is for
// people and may change.
const KINDS = {
    halted: () => ({ kind: 'halted', words: 'The firmware has finished: it loops for ever, its normal end.' }),
    'waiting-for-input': (f) => ({
        kind: 'waiting',
        words: f.input === 'ended' ? 'The firmware waits for input that will not come.' : 'The firmware waits for input at the terminal.',
    }),
    stuck: () => ({ kind: 'stuck', words: 'The firmware is stuck: it polls a register that will never change.' }),
    asleep: () => ({ kind: 'asleep', words: 'The core sleeps (WFI or WFE), and no interrupt can wake it.' }),
    faulted: () => ({ kind: 'faulted', words: 'The firmware has faulted.' }),
    'cycle-limit': () => ({ kind: 'limit', words: 'The run has reached its cycle limit.' }),
};

// The lines as an object; a line that is not key=value is no part of it.
function parseEndFields(text) {
    const fields = {};
    for (const line of String(text).split('\n')) {
        const m = /^([a-z-]+)=(.*)$/.exec(line.trimEnd());
        if (m && !(m[1] in fields)) fields[m[1]] = m[2];
    }
    return fields;
}

// { kind, words, text } for an end the page shows, or null: no end, or an
// answer that is not `monitor end`'s (an older simulator's "unknown monitor
// command").  An end of a name the page does not know yet is shown as one,
// in the simulator's words.
function endState(text) {
    const fields = parseEndFields(text);
    if (!fields.end || fields.end === 'none') return null;
    const known = Object.hasOwn(KINDS, fields.end)
        ? KINDS[fields.end](fields)
        : { kind: 'other', words: 'The firmware cannot go on.' };
    return { ...known, text: fields.message ?? '' };
}

async function readEnd(gdb) {
    return endState(await gdb.monitor('end'));
}

module.exports = { endState, parseEndFields, readEnd };
